/*
 * Declares the client's structs for the server's wire records and attaches a JSON codec to every
 * enumeration and to each wire record. Enumerations get a text table on EnumCodec, plus a
 * catch_all value for those with an Unknown case. The records get read and write declarations
 * through LODRA_RECORD_CODEC. Records nest, so one decode fills a whole tree: a DevicePollResponse
 * holds a DeviceLoginResponse, which holds a User and a ServerInfo. The create, commit and
 * mutation answers each carry a Node with a changelog_seq. The only function here is chunk_params,
 * which turns ServerInfo's three chunk fields into checked ChunkParams.
 */
#pragma once

// The server's JSON records: sign-in, users and server information, spaces, the change feed
// and tree snapshot, nodes and versions, and document metadata.
//
// Every record reads with json::decode (answer bytes: a repeated key is an error, errors carry
// line and column) and json::decode_value (a parsed tree such as error details: the last of
// a repeated key wins). Enumerations with an Unknown case read any other text as Unknown; the
// others refuse it. Request records write compact JSON with keys in declaration order. Answer
// records have writers too, which only the development server uses.

#include "lodra/common/json/codec.hpp"
#include "lodra/common/json/value_types.hpp"
#include "lodra/common/velliora_types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Declares the codec of a record whose schema lives in types.cpp.
#define LODRA_RECORD_CODEC(T)                                                  \
    template <>                                                                \
    struct json::Codec<T> {                                                    \
        static bool read(json::Decoder& d, const json::Value& v, T& out);      \
        static void write(json::Writer& w, const T& x);                        \
    }

namespace lodra {

// ---- enumerations -----------------------------------------------------------------------

enum class Platform : std::uint8_t { Macos = 0, Windows = 1, Linux = 2, Ios = 3, Android = 4, Web = 5 };
// Its codec has no catch_all, so a poll status outside these four texts fails the read instead of
// passing as Pending.
enum class DevicePollStatus : std::uint8_t { Pending, Approved, Denied, Expired };
enum class OrgRole : std::uint8_t { Owner, Admin, Member, Guest };
enum class ServerRole : std::uint8_t { None, ServerAdmin };
enum class UserStatus : std::uint8_t { Active, Suspended, Deleted };
enum class AuthType : std::uint8_t { Local, Stalwart };
// State of a server certificate; carried by no record the client reads.
enum class CertStatus : std::uint8_t { Valid, Expiring, Expired, Invalid };
// The spaces table stores the position: personal 0, team 1.
enum class SpaceKind : std::uint8_t { Personal = 0, Team = 1, Velliora = 2, Shared = 3, Unknown = 4 };
// The spaces table stores the position: read 0, write 1.
enum class Permission : std::uint8_t { Read = 0, Write = 1 };
// Unknown is both the codec's catch_all and SpacePolicy's default for activity_visible_to.
enum class ActivityVisibility : std::uint8_t { Admins, Members, Unknown };
// Unknown has no text in the codec table below and serves only as the catch_all. An op text
// missing from that table reads as Unknown rather than failing, so adding an op needs both an
// enumerator and a table entry.
enum class ChangeOp : std::uint8_t {
    Create,
    Update,
    Move,
    Rename,
    Delete,
    Restore,
    Purge,
    NodeMetaChanged,
    Unknown,
};
// Two values and no catch_all, so any other kind text fails the read.
enum class NodeKind : std::uint8_t { Folder, File };
enum class LockSource : std::uint8_t { Wopi, Manual, Unknown };
enum class ApprovalState : std::uint8_t { Pending, Approved, Rejected, Unknown };
enum class MailVia : std::uint8_t { Webmail, Quillpost, Other, Unknown };  // Unknown is not Other
enum class RetentionFrom : std::uint8_t { Modified, Created, Unknown };
enum class RetentionVersions : std::uint8_t { Latest, Major, All, Unknown };

// ---- users and server information -------------------------------------------------------

struct User {
    Uuid id;
    Uuid org_id;
    std::string email;
    std::string display_name;
    OrgRole org_role = OrgRole::Member;
    ServerRole server_role = ServerRole::None;
    // Being optional, an absent quota stays distinct from a quota of 0 bytes.
    std::optional<std::uint64_t> storage_quota_bytes;
    std::optional<Uuid> package_id;
    std::uint64_t storage_used_bytes = 0;
    std::optional<std::string> external_id;
    AuthType auth_type = AuthType::Local;
    std::optional<std::string> auth_issuer;
    bool lodra_enabled = false;
    UserStatus status = UserStatus::Active;
    std::optional<Uuid> personal_space_id;
    bool totp_enabled = false;
    std::string locale;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<Timestamp> last_login_at;

    // Member-wise over every field in declaration order, so a field added to the struct joins the
    // comparison with no further code.
    friend bool operator==(const User&, const User&) = default;
};

// Stored whole as compact JSON under the meta key "server_info": the empty
// "office_embed_origins" and a none "retention_public_key" are left out.
struct ServerInfo {
    std::string server_name;
    std::string server_version;
    std::uint32_t protocol_version = 0;
    // Kept as the raw strings in the order read; nothing here removes duplicates or checks names.
    std::vector<std::string> capabilities;
    std::uint64_t max_file_size = 0;
    // The three chunk fields are stored as read and checked only by chunk_params. With the
    // defaults of 0, avg fails first, because 0 is not a power of two in [256, 4194304].
    std::uint32_t chunk_min = 0;
    std::uint32_t chunk_avg = 0;
    std::uint32_t chunk_max = 0;
    bool registration_open = false;
    std::vector<std::string> office_embed_origins;  // absent key: empty; null is an error
    std::optional<std::string> retention_public_key;

    friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// ---- device sign-in ---------------------------------------------------------------------

struct DeviceLoginRequest {
    std::string email;
    std::string password;
    std::optional<std::string> totp;  // left out, not null, when none
    std::string device_name;
    // Linux is only the default of a freshly built request. The written text comes from the
    // Platform table, so Platform::Windows goes out as "windows".
    Platform platform = Platform::Linux;
    std::string client_version;
};

// Same device fields as DeviceLoginRequest, without email, password or totp.
struct DeviceStartRequest {
    std::string device_name;
    Platform platform = Platform::Linux;
    std::string client_version;
};

// Carries back DeviceStartResponse::device_code.
struct DevicePollRequest {
    std::string device_code;
};

// Read on its own and also as the payload of DevicePollResponse::login, through one codec.
struct DeviceLoginResponse {
    Uuid device_id;
    std::string device_token;
    User user;
    ServerInfo server_info;

    friend bool operator==(const DeviceLoginResponse&, const DeviceLoginResponse&) = default;
};

struct DeviceStartResponse {
    std::string device_code;
    std::string user_code;
    std::string verification_url;  // read, never used for the link the client builds
    Timestamp expires_at;
    std::uint32_t interval_seconds = 0;

    friend bool operator==(const DeviceStartResponse&, const DeviceStartResponse&) = default;
};

struct DevicePollResponse {
    DevicePollStatus status = DevicePollStatus::Pending;
    std::optional<DeviceLoginResponse> login;  // sent with Approved

    friend bool operator==(const DevicePollResponse&, const DevicePollResponse&) = default;
};

// ---- document metadata ------------------------------------------------------------------

struct DocLock {
    Uuid owner_user_id;
    std::string owner_name;
    Timestamp expires_at;
    // Unknown is both the default and the catch_all for any source text other than "wopi" and
    // "manual".
    LockSource source = LockSource::Unknown;

    friend bool operator==(const DocLock&, const DocLock&) = default;
};

struct DocHold {
    Timestamp since;

    friend bool operator==(const DocHold&, const DocHold&) = default;
};

struct DocApproval {
    ApprovalState state = ApprovalState::Unknown;
    // An empty list here and an absent NodeDoc::approval are distinct values and compare unequal.
    std::vector<Uuid> approver_user_ids;

    friend bool operator==(const DocApproval&, const DocApproval&) = default;
};

struct DocMail {
    std::optional<std::string> message_id;
    std::string from;
    std::string to;
    std::optional<Timestamp> date;
    std::string subject;
    MailVia via = MailVia::Unknown;
    Timestamp saved_at;

    friend bool operator==(const DocMail&, const DocMail&) = default;
};

// A node's document-management state; {} is valid. The core keeps only whether "hold" is
// present and "retain_until".
struct NodeDoc {
    std::optional<DocLock> lock;
    std::optional<DocHold> hold;
    std::optional<Timestamp> retain_until;
    std::optional<DocApproval> approval;
    std::optional<std::string> version_label;
    bool fields_incomplete = false;  // absent key: false; null is an error
    std::optional<DocMail> mail;

    friend bool operator==(const NodeDoc&, const NodeDoc&) = default;
};

struct DocRetention {
    // Held in std::uint8_t, so the field can only represent 0 to 255 years.
    std::uint8_t years = 0;
    RetentionFrom from = RetentionFrom::Unknown;
    // Both from and versions default to Unknown, which is also the catch_all of their codecs.
    RetentionVersions versions = RetentionVersions::Unknown;

    friend bool operator==(const DocRetention&, const DocRetention&) = default;
};

// ---- spaces -----------------------------------------------------------------------------

struct SpaceQuota {
    std::optional<std::uint64_t> limit;  // none: no limit
    std::uint64_t used = 0;

    friend bool operator==(const SpaceQuota&, const SpaceQuota&) = default;
};

struct SpacePolicy {
    bool document_management = false;
    bool locking = false;
    bool checkout_required = false;
    bool version_labels = false;
    bool approvals = false;
    // When present, its from and versions can still read as Unknown.
    std::optional<DocRetention> retention;
    bool view_logging = false;
    ActivityVisibility activity_visible_to = ActivityVisibility::Unknown;
    bool guests_allowed = false;  // absent key: false; null is an error

    friend bool operator==(const SpacePolicy&, const SpacePolicy&) = default;
};

struct Space {
    Uuid id;
    Uuid org_id;
    // Unknown is both the default and the catch_all. The stored positions hold only because the
    // enumerators carry explicit values, so reordering them would change what the spaces table
    // reads back.
    SpaceKind kind = SpaceKind::Unknown;
    std::string name;
    // Read is the default and stored position 0. Unlike kind, an unrecognised permission text
    // fails the read, because the Permission codec has no catch_all.
    Permission permission = Permission::Read;
    Uuid root_node_id;
    std::uint64_t changelog_seq = 0;
    SpaceQuota quota;
    std::optional<Uuid> owner_user_id;
    std::optional<Timestamp> archived_at;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<SpacePolicy> policy;
    bool contribute = false;  // absent key: false; null is an error
    std::optional<std::string> shared_by;

    friend bool operator==(const Space&, const Space&) = default;
};

// ---- nodes and versions (each also reads from an array of its values in order) -----------

struct Node {
    Uuid id;
    Uuid space_id;
    // Optional, so a node without a parent can be represented; compare with Space::root_node_id,
    // which is never optional.
    std::optional<Uuid> parent_id;
    std::string name;
    // File is the default of a fresh Node; the codec accepts only "folder" and "file".
    NodeKind kind = NodeKind::File;
    std::optional<Uuid> current_version_id;
    std::uint64_t size_bytes = 0;
    std::optional<ChunkHash> content_hash;
    std::optional<std::string> mime_type;
    Timestamp modified_at;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<Timestamp> deleted_at;
    std::optional<Uuid> created_by_device_id;
    std::optional<Uuid> updated_by_device_id;
    // An absent doc and an empty NodeDoc are different values: an empty NodeDoc compares unequal
    // to none.
    std::optional<NodeDoc> doc;
    // Three states: none, true and false. Use has_value() and then the value, since a bare test of
    // the optional checks presence, not the permission.
    std::optional<bool> can_modify;

    friend bool operator==(const Node&, const Node&) = default;
};

// One chunk of a file's content. size is 32-bit while offset is 64-bit, so a chunk is limited to
// about 4 GiB while its position in the file is not; the 16 MiB chunk maximum fits easily.
struct ChunkManifestEntry {
    ChunkHash hash;
    std::uint32_t size = 0;
    std::uint64_t offset = 0;

    friend bool operator==(const ChunkManifestEntry&, const ChunkManifestEntry&) = default;
};

struct Version {
    Uuid id;
    Uuid node_id;
    // 32-bit, unlike the 64-bit changelog counters elsewhere in these records.
    std::uint32_t seq = 0;
    std::uint64_t size_bytes = 0;
    ChunkHash content_hash;
    std::optional<Uuid> created_by_device_id;
    Timestamp created_at;
    std::optional<Timestamp> expires_at;
    // Optional: an absent manifest and an empty vector are distinct values.
    std::optional<std::vector<ChunkManifestEntry>> manifest;

    friend bool operator==(const Version&, const Version&) = default;
};

struct NodeDetail {
    std::optional<VellioraUploader> velliora_uploader;
    Node node;
    std::optional<Version> version;
    std::optional<std::string> chunk_grant;  // sent back as "X-Chunk-Grant"

    friend bool operator==(const NodeDetail&, const NodeDetail&) = default;
};

// parent_id is required here, unlike Node::parent_id. size, content_hash and manifest may be left
// unset.
struct CreateNodeRequest {
    Uuid space_id;
    Uuid parent_id;
    std::string name;
    NodeKind kind = NodeKind::File;
    Timestamp modified_at;
    std::optional<std::uint64_t> size;
    std::optional<ChunkHash> content_hash;
    std::optional<std::vector<ChunkManifestEntry>> manifest;
    // Optional here, while CommitRequest's is written as null when none.
    std::optional<Uuid> base_version_id;

    friend bool operator==(const CreateNodeRequest&, const CreateNodeRequest&) = default;
};

// A new version of an existing node: unlike CreateNodeRequest, size, content_hash and manifest are
// required fields.
struct CommitRequest {
    Timestamp modified_at;
    std::uint64_t size = 0;
    ChunkHash content_hash;
    std::vector<ChunkManifestEntry> manifest;
    std::optional<Uuid> base_version_id;  // written as null when none

    friend bool operator==(const CommitRequest&, const CommitRequest&) = default;
};

// Rename or move; with neither field the body is {}.
struct UpdateNodeRequest {
    std::optional<std::string> name;
    std::optional<Uuid> parent_id;

    friend bool operator==(const UpdateNodeRequest&, const UpdateNodeRequest&) = default;
};

struct ChunkCheckRequest {
    std::vector<ChunkHash> hashes;  // at most 1000, the caller's limit

    friend bool operator==(const ChunkCheckRequest&, const ChunkCheckRequest&) = default;
};

// Unlike CommitResponse, version is optional here.
struct CreateNodeResponse {
    Node node;
    std::optional<Version> version;
    std::uint64_t changelog_seq = 0;

    friend bool operator==(const CreateNodeResponse&, const CreateNodeResponse&) = default;
};

struct CommitResponse {
    Node node;
    Version version;
    std::uint64_t changelog_seq = 0;

    friend bool operator==(const CommitResponse&, const CommitResponse&) = default;
};

struct NodeMutationResponse {
    Node node;
    std::uint64_t changelog_seq = 0;

    friend bool operator==(const NodeMutationResponse&, const NodeMutationResponse&) = default;
};

struct ChunkCheckResponse {
    std::vector<ChunkHash> missing;

    friend bool operator==(const ChunkCheckResponse&, const ChunkCheckResponse&) = default;
};

// Details of a "CONFLICT" refusal, read from the error envelope's details.
struct ConflictDetails {
    // Kept apart from current_node; read it from this field rather than deriving it from
    // current_node.current_version_id.
    std::optional<Uuid> current_version_id;
    Node current_node;

    friend bool operator==(const ConflictDetails&, const ConflictDetails&) = default;
};

// Details of a "NAME_TAKEN" refusal.
struct NameTakenDetails {
    Node existing_node;

    friend bool operator==(const NameTakenDetails&, const NameTakenDetails&) = default;
};

// ---- change feed and tree snapshot ------------------------------------------------------

struct Change {
    // 64-bit feed position, the same width as Space::changelog_seq and
    // ChangesResponse::next_cursor.
    std::uint64_t seq = 0;
    ChangeOp op = ChangeOp::Unknown;
    Node node;  // the state after the change, deletions and purges included

    friend bool operator==(const Change&, const Change&) = default;
};

struct ChangesResponse {
    std::vector<Change> changes;
    std::uint64_t next_cursor = 0;
    bool has_more = false;
    bool snapshot_required = false;

    friend bool operator==(const ChangesResponse&, const ChangesResponse&) = default;
};

struct TreeResponse {
    std::vector<Node> nodes;
    std::optional<std::string> next_page_token;  // none on the last page
    // The feed position reported with this page of nodes, as a 64-bit counter like
    // Space::changelog_seq.
    std::uint64_t changelog_seq = 0;

    friend bool operator==(const TreeResponse&, const TreeResponse&) = default;
};

// ---- limits the server announces --------------------------------------------------------

// Content-defined chunking parameters, validated.
struct ChunkParams {
    // Worked case: min 2048, avg 8192, max 65536 passes. 8192 is 2^13 within [256, 4194304], 2048
    // lies in [64, 1048576] below avg, and 65536 lies in [1024, 16777216] above avg.
    std::uint32_t min = 0;
    std::uint32_t avg = 0;
    std::uint32_t max = 0;

    friend bool operator==(const ChunkParams&, const ChunkParams&) = default;
};

// The announced chunking parameters when usable: avg a power of two in [256 B, 4 MiB],
// min in [64 B, 1 MiB] below avg, max in [1 KiB, 16 MiB] above avg, tested in that order.
// Otherwise the message "server announced unusable chunk parameters: {reason}".
Expected<ChunkParams, std::string> chunk_params(const ServerInfo& info);

}  // namespace lodra

// ---- codecs -----------------------------------------------------------------------------

template <>
struct lodra::json::Codec<lodra::Platform> : EnumCodec<Platform> {
    // These texts are what request records write for the platform. There is no catch_all, so an
    // unknown platform text fails the read.
    static constexpr EnumText<Platform> cases[] = {
        {"macos", Platform::Macos}, {"windows", Platform::Windows}, {"linux", Platform::Linux},
        {"ios", Platform::Ios},     {"android", Platform::Android}, {"web", Platform::Web}};
};

// No catch_all, so a status text other than these four fails the read.
template <>
struct lodra::json::Codec<lodra::DevicePollStatus> : EnumCodec<DevicePollStatus> {
    static constexpr EnumText<DevicePollStatus> cases[] = {{"pending", DevicePollStatus::Pending},
                                                           {"approved", DevicePollStatus::Approved},
                                                           {"denied", DevicePollStatus::Denied},
                                                           {"expired", DevicePollStatus::Expired}};
};

// No catch_all: a role text outside the four listed fails the read.
template <>
struct lodra::json::Codec<lodra::OrgRole> : EnumCodec<OrgRole> {
    static constexpr EnumText<OrgRole> cases[] = {
        {"owner", OrgRole::Owner}, {"admin", OrgRole::Admin}, {"member", OrgRole::Member}, {"guest", OrgRole::Guest}};
};

// The wire text for ServerAdmin uses an underscore: "server_admin".
template <>
struct lodra::json::Codec<lodra::ServerRole> : EnumCodec<ServerRole> {
    static constexpr EnumText<ServerRole> cases[] = {{"none", ServerRole::None},
                                                     {"server_admin", ServerRole::ServerAdmin}};
};

// No catch_all, so an unknown user status text fails the read.
template <>
struct lodra::json::Codec<lodra::UserStatus> : EnumCodec<UserStatus> {
    static constexpr EnumText<UserStatus> cases[] = {
        {"active", UserStatus::Active}, {"suspended", UserStatus::Suspended}, {"deleted", UserStatus::Deleted}};
};

// Only "local" and "stalwart" are accepted; there is no catch_all.
template <>
struct lodra::json::Codec<lodra::AuthType> : EnumCodec<AuthType> {
    static constexpr EnumText<AuthType> cases[] = {{"local", AuthType::Local}, {"stalwart", AuthType::Stalwart}};
};

template <>
struct lodra::json::Codec<lodra::CertStatus> : EnumCodec<CertStatus> {
    static constexpr EnumText<CertStatus> cases[] = {{"valid", CertStatus::Valid},
                                                     {"expiring", CertStatus::Expiring},
                                                     {"expired", CertStatus::Expired},
                                                     {"invalid", CertStatus::Invalid}};
};

// Four texts, one for each enumerator with a fixed position; Unknown has no text of its own.
template <>
struct lodra::json::Codec<lodra::SpaceKind> : EnumCodec<SpaceKind> {
    static constexpr EnumText<SpaceKind> cases[] = {{"personal", SpaceKind::Personal},
                                                    {"team", SpaceKind::Team},
                                                    {"velliora", SpaceKind::Velliora},
                                                    {"shared", SpaceKind::Shared}};
    // Any other kind text reads as Unknown instead of failing.
    static constexpr SpaceKind catch_all = SpaceKind::Unknown;
};

template <>
struct lodra::json::Codec<lodra::Permission> : EnumCodec<Permission> {
    static constexpr EnumText<Permission> cases[] = {{"read", Permission::Read}, {"write", Permission::Write}};
};

template <>
struct lodra::json::Codec<lodra::ActivityVisibility> : EnumCodec<ActivityVisibility> {
    static constexpr EnumText<ActivityVisibility> cases[] = {{"admins", ActivityVisibility::Admins},
                                                             {"members", ActivityVisibility::Members}};
    // Any visibility other than "admins" or "members" reads as Unknown.
    static constexpr ActivityVisibility catch_all = ActivityVisibility::Unknown;
};

template <>
struct lodra::json::Codec<lodra::ChangeOp> : EnumCodec<ChangeOp> {
    static constexpr EnumText<ChangeOp> cases[] = {
        {"create", ChangeOp::Create},   {"update", ChangeOp::Update},   {"move", ChangeOp::Move},
        {"rename", ChangeOp::Rename},   {"delete", ChangeOp::Delete},   {"restore", ChangeOp::Restore},
        {"purge", ChangeOp::Purge},     {"node_meta_changed", ChangeOp::NodeMetaChanged}};
    // A text not listed, for example "copy", reads as ChangeOp::Unknown rather than failing the
    // read.
    static constexpr ChangeOp catch_all = ChangeOp::Unknown;
};

template <>
struct lodra::json::Codec<lodra::NodeKind> : EnumCodec<NodeKind> {
    // No catch_all, matching the two-valued NodeKind.
    static constexpr EnumText<NodeKind> cases[] = {{"folder", NodeKind::Folder}, {"file", NodeKind::File}};
};

template <>
struct lodra::json::Codec<lodra::LockSource> : EnumCodec<LockSource> {
    static constexpr EnumText<LockSource> cases[] = {{"wopi", LockSource::Wopi}, {"manual", LockSource::Manual}};
    // A source text beyond "wopi" and "manual" reads as Unknown.
    static constexpr LockSource catch_all = LockSource::Unknown;
};

template <>
struct lodra::json::Codec<lodra::ApprovalState> : EnumCodec<ApprovalState> {
    static constexpr EnumText<ApprovalState> cases[] = {{"pending", ApprovalState::Pending},
                                                        {"approved", ApprovalState::Approved},
                                                        {"rejected", ApprovalState::Rejected}};
    // Unlisted approval texts read as Unknown, which is also DocApproval's default.
    static constexpr ApprovalState catch_all = ApprovalState::Unknown;
};

template <>
struct lodra::json::Codec<lodra::MailVia> : EnumCodec<MailVia> {
    static constexpr EnumText<MailVia> cases[] = {
        {"webmail", MailVia::Webmail}, {"quillpost", MailVia::Quillpost}, {"other", MailVia::Other}};
    // Only the literal "other" gives Other; a text such as "smtp" reads as Unknown.
    static constexpr MailVia catch_all = MailVia::Unknown;
};

template <>
struct lodra::json::Codec<lodra::RetentionFrom> : EnumCodec<RetentionFrom> {
    static constexpr EnumText<RetentionFrom> cases[] = {{"modified", RetentionFrom::Modified},
                                                        {"created", RetentionFrom::Created}};
    // Any other starting point for retention reads as Unknown.
    static constexpr RetentionFrom catch_all = RetentionFrom::Unknown;
};

template <>
struct lodra::json::Codec<lodra::RetentionVersions> : EnumCodec<RetentionVersions> {
    static constexpr EnumText<RetentionVersions> cases[] = {
        {"latest", RetentionVersions::Latest}, {"major", RetentionVersions::Major}, {"all", RetentionVersions::All}};
    // Any other versions text reads as Unknown.
    static constexpr RetentionVersions catch_all = RetentionVersions::Unknown;
};

namespace lodra {
// Declarations only, covering every record from User to TreeResponse; ChunkParams gets no codec.
LODRA_RECORD_CODEC(User);
LODRA_RECORD_CODEC(ServerInfo);
LODRA_RECORD_CODEC(DeviceLoginRequest);
LODRA_RECORD_CODEC(DeviceStartRequest);
LODRA_RECORD_CODEC(DevicePollRequest);
LODRA_RECORD_CODEC(DeviceLoginResponse);
LODRA_RECORD_CODEC(DeviceStartResponse);
LODRA_RECORD_CODEC(DevicePollResponse);
LODRA_RECORD_CODEC(DocLock);
LODRA_RECORD_CODEC(DocHold);
LODRA_RECORD_CODEC(DocApproval);
LODRA_RECORD_CODEC(DocMail);
LODRA_RECORD_CODEC(NodeDoc);
LODRA_RECORD_CODEC(DocRetention);
LODRA_RECORD_CODEC(SpaceQuota);
LODRA_RECORD_CODEC(SpacePolicy);
LODRA_RECORD_CODEC(Space);
LODRA_RECORD_CODEC(Node);
LODRA_RECORD_CODEC(ChunkManifestEntry);
LODRA_RECORD_CODEC(Version);
LODRA_RECORD_CODEC(NodeDetail);
LODRA_RECORD_CODEC(CreateNodeRequest);
LODRA_RECORD_CODEC(CommitRequest);
LODRA_RECORD_CODEC(UpdateNodeRequest);
LODRA_RECORD_CODEC(ChunkCheckRequest);
LODRA_RECORD_CODEC(CreateNodeResponse);
LODRA_RECORD_CODEC(CommitResponse);
LODRA_RECORD_CODEC(NodeMutationResponse);
LODRA_RECORD_CODEC(ChunkCheckResponse);
LODRA_RECORD_CODEC(ConflictDetails);
LODRA_RECORD_CODEC(NameTakenDetails);
LODRA_RECORD_CODEC(Change);
LODRA_RECORD_CODEC(ChangesResponse);
LODRA_RECORD_CODEC(TreeResponse);
}  // namespace lodra

#undef LODRA_RECORD_CODEC
