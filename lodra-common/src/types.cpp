/*
 * Declares one JSON schema for each wire struct, mapping every JSON key to the member it fills.
 * LODRA_SCHEMA_CODEC binds each schema to json::Codec<T>, so reading or writing that type goes
 * straight through its schema. The schemas are constants in an unnamed namespace, so other files
 * reach them only through the generated Codec members. Nested structs, such as the user in a login
 * response or the node in a change, appear as ordinary fields. Separately, chunk_params checks the
 * chunk sizes a ServerInfo announces and returns them as ChunkParams or as a readable refusal.
 */
#include "lodra/common/types.hpp"

#include <bit>

namespace lodra {
namespace {

using json::defaulted;
using json::field;
using json::record;

// ---- users and server information -------------------------------------------------------

const auto kUser = record<User>(
    "struct User", field("id", &User::id), field("org_id", &User::org_id), field("email", &User::email),
    field("display_name", &User::display_name), field("org_role", &User::org_role),
    field("server_role", &User::server_role), field("storage_quota_bytes", &User::storage_quota_bytes),
    field("package_id", &User::package_id), field("storage_used_bytes", &User::storage_used_bytes),
    field("external_id", &User::external_id), field("auth_type", &User::auth_type),
    field("auth_issuer", &User::auth_issuer), field("lodra_enabled", &User::lodra_enabled),
    field("status", &User::status), field("personal_space_id", &User::personal_space_id),
    field("totp_enabled", &User::totp_enabled), field("locale", &User::locale),
    field("created_at", &User::created_at), field("updated_at", &User::updated_at),
    field("last_login_at", &User::last_login_at));

// The three chunk_* members here are the values chunk_params checks. office_embed_origins is the
// only entry in this file that chains omit_when_default onto defaulted.
const auto kServerInfo = record<ServerInfo>(
    "struct ServerInfo", field("server_name", &ServerInfo::server_name),
    field("server_version", &ServerInfo::server_version), field("protocol_version", &ServerInfo::protocol_version),
    field("capabilities", &ServerInfo::capabilities), field("max_file_size", &ServerInfo::max_file_size),
    field("chunk_min", &ServerInfo::chunk_min), field("chunk_avg", &ServerInfo::chunk_avg),
    field("chunk_max", &ServerInfo::chunk_max), field("registration_open", &ServerInfo::registration_open),
    defaulted("office_embed_origins", &ServerInfo::office_embed_origins).omit_when_default(),
    field("retention_public_key", &ServerInfo::retention_public_key));

// ---- device sign-in ---------------------------------------------------------------------

const auto kDeviceLoginRequest = record<DeviceLoginRequest>(
    "struct DeviceLoginRequest", field("email", &DeviceLoginRequest::email),
    field("password", &DeviceLoginRequest::password), field("totp", &DeviceLoginRequest::totp),
    field("device_name", &DeviceLoginRequest::device_name), field("platform", &DeviceLoginRequest::platform),
    field("client_version", &DeviceLoginRequest::client_version));

// Carries the same device_name, platform and client_version keys as DeviceLoginRequest, but no
// email, password or totp.
const auto kDeviceStartRequest = record<DeviceStartRequest>(
    "struct DeviceStartRequest", field("device_name", &DeviceStartRequest::device_name),
    field("platform", &DeviceStartRequest::platform), field("client_version", &DeviceStartRequest::client_version));

// Holds only device_code, the same key DeviceStartResponse uses for it.
const auto kDevicePollRequest =
    record<DevicePollRequest>("struct DevicePollRequest", field("device_code", &DevicePollRequest::device_code));

const auto kDeviceLoginResponse = record<DeviceLoginResponse>(
    "struct DeviceLoginResponse", field("device_id", &DeviceLoginResponse::device_id),
    field("device_token", &DeviceLoginResponse::device_token), field("user", &DeviceLoginResponse::user),
    field("server_info", &DeviceLoginResponse::server_info));

const auto kDeviceStartResponse = record<DeviceStartResponse>(
    "struct DeviceStartResponse", field("device_code", &DeviceStartResponse::device_code),
    field("user_code", &DeviceStartResponse::user_code),
    field("verification_url", &DeviceStartResponse::verification_url),
    field("expires_at", &DeviceStartResponse::expires_at),
    field("interval_seconds", &DeviceStartResponse::interval_seconds));

const auto kDevicePollResponse =
    record<DevicePollResponse>("struct DevicePollResponse", field("status", &DevicePollResponse::status),
                               field("login", &DevicePollResponse::login));

// ---- document metadata ------------------------------------------------------------------

const auto kDocLock = record<DocLock>("struct DocLock", field("owner_user_id", &DocLock::owner_user_id),
                                      field("owner_name", &DocLock::owner_name),
                                      field("expires_at", &DocLock::expires_at), field("source", &DocLock::source));

const auto kDocHold = record<DocHold>("struct DocHold", field("since", &DocHold::since));

const auto kDocApproval =
    record<DocApproval>("struct DocApproval", field("state", &DocApproval::state),
                        field("approver_user_ids", &DocApproval::approver_user_ids));

const auto kDocMail = record<DocMail>(
    "struct DocMail", field("message_id", &DocMail::message_id), field("from", &DocMail::from),
    field("to", &DocMail::to), field("date", &DocMail::date), field("subject", &DocMail::subject),
    field("via", &DocMail::via), field("saved_at", &DocMail::saved_at));

// fields_incomplete is the only NodeDoc entry built with defaulted; every other key uses field.
const auto kNodeDoc = record<NodeDoc>(
    "struct NodeDoc", field("lock", &NodeDoc::lock), field("hold", &NodeDoc::hold),
    field("retain_until", &NodeDoc::retain_until), field("approval", &NodeDoc::approval),
    field("version_label", &NodeDoc::version_label), defaulted("fields_incomplete", &NodeDoc::fields_incomplete),
    field("mail", &NodeDoc::mail));

const auto kDocRetention =
    record<DocRetention>("struct DocRetention", field("years", &DocRetention::years),
                         field("from", &DocRetention::from), field("versions", &DocRetention::versions));

// ---- spaces -----------------------------------------------------------------------------

const auto kSpaceQuota = record<SpaceQuota>("struct SpaceQuota", field("limit", &SpaceQuota::limit),
                                            field("used", &SpaceQuota::used));

// guests_allowed is the only policy entry built with defaulted.
const auto kSpacePolicy = record<SpacePolicy>(
    "struct SpacePolicy", field("document_management", &SpacePolicy::document_management),
    field("locking", &SpacePolicy::locking), field("checkout_required", &SpacePolicy::checkout_required),
    field("version_labels", &SpacePolicy::version_labels), field("approvals", &SpacePolicy::approvals),
    field("retention", &SpacePolicy::retention), field("view_logging", &SpacePolicy::view_logging),
    field("activity_visible_to", &SpacePolicy::activity_visible_to),
    defaulted("guests_allowed", &SpacePolicy::guests_allowed));

// contribute is the only Space entry built with defaulted.
const auto kSpace = record<Space>(
    "struct Space", field("id", &Space::id), field("org_id", &Space::org_id), field("kind", &Space::kind),
    field("name", &Space::name), field("permission", &Space::permission),
    field("root_node_id", &Space::root_node_id), field("changelog_seq", &Space::changelog_seq),
    field("quota", &Space::quota), field("owner_user_id", &Space::owner_user_id),
    field("archived_at", &Space::archived_at), field("created_at", &Space::created_at),
    field("updated_at", &Space::updated_at), field("policy", &Space::policy),
    defaulted("contribute", &Space::contribute), field("shared_by", &Space::shared_by));

// ---- nodes and versions -----------------------------------------------------------------

const auto kNode = record<Node>(
    "struct Node", field("id", &Node::id), field("space_id", &Node::space_id), field("parent_id", &Node::parent_id),
    field("name", &Node::name), field("kind", &Node::kind), field("current_version_id", &Node::current_version_id),
    field("size_bytes", &Node::size_bytes), field("content_hash", &Node::content_hash),
    field("mime_type", &Node::mime_type), field("modified_at", &Node::modified_at),
    field("created_at", &Node::created_at), field("updated_at", &Node::updated_at),
    field("deleted_at", &Node::deleted_at), field("created_by_device_id", &Node::created_by_device_id),
    field("updated_by_device_id", &Node::updated_by_device_id), field("doc", &Node::doc),
    field("can_modify", &Node::can_modify))
                       .with_array_form();

// Every record from Node down to NameTakenDetails chains with_array_form. The records above Node
// and the change-feed records below do not.
const auto kChunkManifestEntry =
    record<ChunkManifestEntry>("struct ChunkManifestEntry", field("hash", &ChunkManifestEntry::hash),
                               field("size", &ChunkManifestEntry::size), field("offset", &ChunkManifestEntry::offset))
        .with_array_form();

const auto kVersion = record<Version>(
    "struct Version", field("id", &Version::id), field("node_id", &Version::node_id),
    field("seq", &Version::seq), field("size_bytes", &Version::size_bytes),
    field("content_hash", &Version::content_hash), field("created_by_device_id", &Version::created_by_device_id),
    field("created_at", &Version::created_at), field("expires_at", &Version::expires_at),
    field("manifest", &Version::manifest))
                          .with_array_form();

const auto kNodeDetail =
    record<NodeDetail>("struct NodeDetail", field("velliora_uploader", &NodeDetail::velliora_uploader),
                       field("node", &NodeDetail::node), field("version", &NodeDetail::version),
                       field("chunk_grant", &NodeDetail::chunk_grant))
        .with_array_form();

const auto kCreateNodeRequest = record<CreateNodeRequest>(
    "struct CreateNodeRequest", field("space_id", &CreateNodeRequest::space_id),
    field("parent_id", &CreateNodeRequest::parent_id), field("name", &CreateNodeRequest::name),
    field("kind", &CreateNodeRequest::kind), field("modified_at", &CreateNodeRequest::modified_at),
    field("size", &CreateNodeRequest::size), field("content_hash", &CreateNodeRequest::content_hash),
    field("manifest", &CreateNodeRequest::manifest), field("base_version_id", &CreateNodeRequest::base_version_id))
                                    .with_array_form();

// base_version_id here is the only entry in this file chained with write_null; CreateNodeRequest
// declares the same key with plain field.
const auto kCommitRequest =
    record<CommitRequest>("struct CommitRequest", field("modified_at", &CommitRequest::modified_at),
                          field("size", &CommitRequest::size), field("content_hash", &CommitRequest::content_hash),
                          field("manifest", &CommitRequest::manifest),
                          field("base_version_id", &CommitRequest::base_version_id).write_null())
        .with_array_form();

// Carries only name and parent_id, with none of the content keys found in the create and commit
// requests.
const auto kUpdateNodeRequest =
    record<UpdateNodeRequest>("struct UpdateNodeRequest", field("name", &UpdateNodeRequest::name),
                              field("parent_id", &UpdateNodeRequest::parent_id))
        .with_array_form();

const auto kChunkCheckRequest =
    record<ChunkCheckRequest>("struct ChunkCheckRequest", field("hashes", &ChunkCheckRequest::hashes))
        .with_array_form();

// CreateNodeResponse and CommitResponse declare the same three keys in the same order.
const auto kCreateNodeResponse =
    record<CreateNodeResponse>("struct CreateNodeResponse", field("node", &CreateNodeResponse::node),
                               field("version", &CreateNodeResponse::version),
                               field("changelog_seq", &CreateNodeResponse::changelog_seq))
        .with_array_form();

const auto kCommitResponse =
    record<CommitResponse>("struct CommitResponse", field("node", &CommitResponse::node),
                           field("version", &CommitResponse::version),
                           field("changelog_seq", &CommitResponse::changelog_seq))
        .with_array_form();

// The same node and changelog_seq pair as the two responses above, without version.
const auto kNodeMutationResponse =
    record<NodeMutationResponse>("struct NodeMutationResponse", field("node", &NodeMutationResponse::node),
                                 field("changelog_seq", &NodeMutationResponse::changelog_seq))
        .with_array_form();

const auto kChunkCheckResponse =
    record<ChunkCheckResponse>("struct ChunkCheckResponse", field("missing", &ChunkCheckResponse::missing))
        .with_array_form();

// ConflictDetails and NameTakenDetails each embed a full node, under current_node and
// existing_node.
const auto kConflictDetails =
    record<ConflictDetails>("struct ConflictDetails", field("current_version_id", &ConflictDetails::current_version_id),
                            field("current_node", &ConflictDetails::current_node))
        .with_array_form();

const auto kNameTakenDetails =
    record<NameTakenDetails>("struct NameTakenDetails", field("existing_node", &NameTakenDetails::existing_node))
        .with_array_form();

// ---- change feed and tree snapshot ------------------------------------------------------

const auto kChange = record<Change>("struct Change", field("seq", &Change::seq), field("op", &Change::op),
                                    field("node", &Change::node));

// The change feed pages with next_cursor and has_more, while TreeResponse below pages with
// next_page_token; both feed and tree carry changelog-related keys.
const auto kChangesResponse = record<ChangesResponse>(
    "struct ChangesResponse", field("changes", &ChangesResponse::changes),
    field("next_cursor", &ChangesResponse::next_cursor), field("has_more", &ChangesResponse::has_more),
    field("snapshot_required", &ChangesResponse::snapshot_required));

const auto kTreeResponse = record<TreeResponse>(
    "struct TreeResponse", field("nodes", &TreeResponse::nodes),
    field("next_page_token", &TreeResponse::next_page_token), field("changelog_seq", &TreeResponse::changelog_seq));

}  // namespace

// Returns the three sizes unchanged when every check passes; otherwise it returns an error string
// naming the first rule broken. The checks run in the order avg, min, max, so the comparisons
// against avg always use a value that has already passed.
Expected<ChunkParams, std::string> chunk_params(const ServerInfo& info) {
    // Every refusal shares one prefix, so callers get text such as "server announced unusable
    // chunk parameters: chunk_min must be ...".
    auto refuse = [](std::string_view reason) {
        return unexpected("server announced unusable chunk parameters: " + std::string(reason));
    };
    const ChunkParams p{info.chunk_min, info.chunk_avg, info.chunk_max};
    // std::has_single_bit accepts only unsigned integer types, so ChunkParams::avg is unsigned. 4u
    // << 20 is 4 MiB (4194304). avg 8192 passes, 3000 fails as not a power of two, and 128 fails
    // as too small.
    if (!std::has_single_bit(p.avg) || p.avg < 256 || p.avg > (4u << 20)) {
        return refuse("chunk_avg must be a power of two between 256 B and 4 MiB");
    }
    // min must be strictly below avg and at most 1 MiB (1u << 20). With avg 8192, min 2048 passes
    // but min 8192 is refused.
    if (p.min < 64 || p.min > (1u << 20) || p.min >= p.avg) {
        return refuse("chunk_min must be between 64 B and 1 MiB and smaller than chunk_avg");
    }
    // max must be strictly above avg and at most 16 MiB (16u << 20). min 2048, avg 8192 and max
    // 65536 pass, but max 8192 is refused.
    if (p.max < 1024 || p.max > (16u << 20) || p.max <= p.avg) {
        return refuse("chunk_max must be between 1 KiB and 16 MiB and larger than chunk_avg");
    }
    return p;
}

// Defines the out-of-line read and write members of json::Codec<T> for one type. The
// specialization must be declared elsewhere, and expanding a type twice would define these members
// twice. read returns whatever the schema's read reports; write has no failure path.
#define LODRA_SCHEMA_CODEC(T, schema)                                                             \
    bool json::Codec<T>::read(json::Decoder& d, const json::Value& v, T& out) { return schema.read(d, v, out); } \
    void json::Codec<T>::write(json::Writer& w, const T& x) { schema.write(w, x); }

// One expansion per schema above; a new wire struct needs both a schema constant and a line here.
LODRA_SCHEMA_CODEC(User, kUser)
LODRA_SCHEMA_CODEC(ServerInfo, kServerInfo)
LODRA_SCHEMA_CODEC(DeviceLoginRequest, kDeviceLoginRequest)
LODRA_SCHEMA_CODEC(DeviceStartRequest, kDeviceStartRequest)
LODRA_SCHEMA_CODEC(DevicePollRequest, kDevicePollRequest)
LODRA_SCHEMA_CODEC(DeviceLoginResponse, kDeviceLoginResponse)
LODRA_SCHEMA_CODEC(DeviceStartResponse, kDeviceStartResponse)
LODRA_SCHEMA_CODEC(DevicePollResponse, kDevicePollResponse)
LODRA_SCHEMA_CODEC(DocLock, kDocLock)
LODRA_SCHEMA_CODEC(DocHold, kDocHold)
LODRA_SCHEMA_CODEC(DocApproval, kDocApproval)
LODRA_SCHEMA_CODEC(DocMail, kDocMail)
LODRA_SCHEMA_CODEC(NodeDoc, kNodeDoc)
LODRA_SCHEMA_CODEC(DocRetention, kDocRetention)
LODRA_SCHEMA_CODEC(SpaceQuota, kSpaceQuota)
LODRA_SCHEMA_CODEC(SpacePolicy, kSpacePolicy)
LODRA_SCHEMA_CODEC(Space, kSpace)
LODRA_SCHEMA_CODEC(Node, kNode)
LODRA_SCHEMA_CODEC(ChunkManifestEntry, kChunkManifestEntry)
LODRA_SCHEMA_CODEC(Version, kVersion)
LODRA_SCHEMA_CODEC(NodeDetail, kNodeDetail)
LODRA_SCHEMA_CODEC(CreateNodeRequest, kCreateNodeRequest)
LODRA_SCHEMA_CODEC(CommitRequest, kCommitRequest)
LODRA_SCHEMA_CODEC(UpdateNodeRequest, kUpdateNodeRequest)
LODRA_SCHEMA_CODEC(ChunkCheckRequest, kChunkCheckRequest)
LODRA_SCHEMA_CODEC(CreateNodeResponse, kCreateNodeResponse)
LODRA_SCHEMA_CODEC(CommitResponse, kCommitResponse)
LODRA_SCHEMA_CODEC(NodeMutationResponse, kNodeMutationResponse)
LODRA_SCHEMA_CODEC(ChunkCheckResponse, kChunkCheckResponse)
LODRA_SCHEMA_CODEC(ConflictDetails, kConflictDetails)
LODRA_SCHEMA_CODEC(NameTakenDetails, kNameTakenDetails)
LODRA_SCHEMA_CODEC(Change, kChange)
LODRA_SCHEMA_CODEC(ChangesResponse, kChangesResponse)
LODRA_SCHEMA_CODEC(TreeResponse, kTreeResponse)

}  // namespace lodra
