/*
 * Tests the JSON wire forms of users, server info, device sign-in, spaces, nodes, document
 * metadata, error details and change feeds. Most tests start from a valid fixture string and make
 * broken variants with `with` and `plus`. expect_refused then checks that decoding fails,
 * optionally against an exact message whose path prefix, such as "[0].policy.", locates the
 * member. Missing, null, duplicate, mistyped and out-of-width values are refused. Unknown keys are
 * skipped, and some enums read unknown strings as an Unknown catch-all. Encoded forms are compared
 * byte for byte.
 */
#include "lodra/common/browser_types.hpp"
#include "lodra/common/errors.hpp"
#include "lodra/common/types.hpp"

#include <gtest/gtest.h>

#include "decode_util.hpp"

#include <string>
#include <string_view>

namespace lodra {
namespace {

// `text` with the first occurrence of `from` replaced by `to`.
std::string with(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    // Flags a fixture edit that removed `from`. The text is then returned unchanged, because
    // replace with npos would throw std::out_of_range.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// `object` with `members` added before its closing brace.
std::string plus(std::string object, std::string_view members) {
    // rfind picks the object's last brace, so nested objects stay untouched. The leading comma
    // needs an object with at least one member, which each fixture passed here has.
    object.insert(object.rfind('}'), std::string(",") + std::string(members));
    return object;
}

// An input that must not decode, with the expected decoder message.
struct Bad {
    std::string text;
    std::string error;  // expected message; empty: only that it fails
};

using testing::read;

template <class T>
void expect_refused(const Bad& c) {
    auto r = json::decode<T>(c.text);
    ASSERT_FALSE(r) << c.text;
    if (!c.error.empty()) {
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    EXPECT_GT(r.error().line, 0u);
}

// A complete valid user whose null members and absent last_login_at read as none.
const std::string kUser =
    R"({"id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b","org_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7c",)"
    R"("email":"ana@example.org","display_name":"Ana","org_role":"member","server_role":"none",)"
    R"("storage_quota_bytes":1000,"package_id":null,"storage_used_bytes":10,"external_id":null,)"
    R"("auth_type":"local","auth_issuer":null,"lodra_enabled":true,"status":"active",)"
    R"("personal_space_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7d","totp_enabled":false,"locale":"de-CH",)"
    R"("created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:06Z"})";

// Lists members in the order encode writes them, with no optional members, so encoding a decoded
// copy reproduces this text. The escaped quotes in server_name exercise string escaping both ways.
const std::string kServerInfo =
    R"({"server_name":"Lodra \"One\"","server_version":"1.2","protocol_version":3,"capabilities":["a","b"],)"
    R"("max_file_size":18446744073709551615,"chunk_min":65536,"chunk_avg":262144,"chunk_max":1048576,)"
    R"("registration_open":false})";

TEST(User, ReadsOptionalsAsNoneAndIgnoresExtraKeys) {
    // The inserted unknown key holds a nested array and object, which the decoder must skip whole.
    auto u = json::decode<User>(with(kUser, R"("locale")", R"("extra":{"x":[1,{}]},"locale")"));
    ASSERT_TRUE(u) << u.error().to_string();
    EXPECT_EQ(u->email, "ana@example.org");
    EXPECT_EQ(u->storage_quota_bytes, 1000u);
    EXPECT_FALSE(u->package_id);
    EXPECT_FALSE(u->last_login_at);
    EXPECT_EQ(u->org_role, OrgRole::Member);
    EXPECT_EQ(u->personal_space_id->to_string(), "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7d");
    EXPECT_EQ(read<User>(*json::encode(*u)), *u);
}

TEST(User, RefusesEveryBrokenRule) {
    const Bad cases[] = {
        {with(kUser, R"("member")", R"("superuser")"), ""},
        {with(kUser, R"("server_role":"none")", R"("server_role":"root")"), ""},
        {with(kUser, R"("active")", R"("Active")"), ""},
        {with(kUser, R"("local")", R"("ldap")"), ""},
        {with(kUser, R"("lodra_enabled":true,)", ""), "missing field \"lodra_enabled\""},
        {with(kUser, R"("totp_enabled":false,)", ""), "missing field \"totp_enabled\""},
        {with(kUser, R"("storage_used_bytes":10)", R"("storage_used_bytes":null)"),
         "storage_used_bytes: invalid type: null, expected an unsigned 64-bit integer"},
        {with(kUser, R"("email":)", R"("email":"b@example.org","email":)"), "duplicate field \"email\""},
        {with(kUser, R"("storage_quota_bytes":1000)", R"("storage_quota_bytes":-1)"), ""},
        {with(kUser, R"("created_at":"2024-01-02T03:04:05Z")", R"("created_at":"yesterday")"), ""},
    };
    for (const auto& c : cases) expect_refused<User>(c);
}

TEST(ServerInfo, StoredFormRoundTripsWithExactEscaping) {
    auto info = json::decode<ServerInfo>(kServerInfo);
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_TRUE(info->office_embed_origins.empty());
    EXPECT_FALSE(info->retention_public_key);
    EXPECT_EQ(info->max_file_size, 18446744073709551615u);
    // Encoding preserves member order and integer text and leaves out the absent optionals.
    EXPECT_EQ(*json::encode(*info), kServerInfo);

    info->server_name = "a\"\\/\b\t\n\f\r\x01\x1f\x7f é";
    info->office_embed_origins = {"https://office.example"};
    info->retention_public_key = "key";
    auto text = json::encode(*info);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("server_name":"a\"\\/\b\t\n\f\r\u0001\u001f)"
                         "\x7f"
                         R"( é")"),
              std::string::npos)
        << *text;
    // Once set, the optional members follow registration_open in this order.
    EXPECT_NE(text->find(R"("registration_open":false,"office_embed_origins":["https://office.example"],)"
                         R"("retention_public_key":"key"})"),
              std::string::npos);
    EXPECT_EQ(read<ServerInfo>(*text), *info);

    // An explicit null reads as none and is left out again on encode, which gives back
    // kServerInfo.
    auto nulled = json::decode<ServerInfo>(plus(kServerInfo, R"("retention_public_key":null)"));
    ASSERT_TRUE(nulled);
    EXPECT_EQ(*json::encode(*nulled), kServerInfo);
}

TEST(ServerInfo, RefusesNullDefaultsAndOutOfWidthIntegers) {
    // office_embed_origins may be absent, which gives an empty list, but not null. Chunk sizes are
    // unsigned 32-bit, so both -1 and 4294967296 (2^32) are refused.
    const Bad cases[] = {
        {plus(kServerInfo, R"("office_embed_origins":null)"),
         "office_embed_origins: invalid type: null, expected a sequence"},
        {with(kServerInfo, R"("chunk_min":65536)", R"("chunk_min":-1)"),
         "chunk_min: invalid value: integer -1, expected an unsigned 32-bit integer"},
        {with(kServerInfo, R"("chunk_max":1048576)", R"("chunk_max":4294967296)"),
         "chunk_max: invalid value: integer 4294967296, expected an unsigned 32-bit integer"},
        {with(kServerInfo, R"("capabilities":["a","b"],)", ""), "missing field \"capabilities\""},
    };
    for (const auto& c : cases) expect_refused<ServerInfo>(c);
}

TEST(ServerInfo, ChunkParametersInTheOrderTheyAreTested) {
    const std::string prefix = "server announced unusable chunk parameters: ";
    const std::string avg = "chunk_avg must be a power of two between 256 B and 4 MiB";
    const std::string min = "chunk_min must be between 64 B and 1 MiB and smaller than chunk_avg";
    const std::string max = "chunk_max must be between 1 KiB and 16 MiB and larger than chunk_avg";
    struct Case {
        std::uint32_t min, avg, max;
        std::string reason;  // empty: accepted
    } cases[] = {
        {1048576, 4194304, 16777216, ""},
        {64, 256, 1024, ""},
        {65536, 262144, 1048576, ""},
        {1, 1000, 1, avg},
        {64, 128, 1024, avg},
        {64, 8388608, 16777216, avg},
        {262144, 262144, 1048576, min},
        {63, 256, 1024, min},
        {1048577, 2097152, 4194304, min},
        {64, 256, 256, max},
        {64, 256, 1023, max},
        {64, 256, 16777217, max},
    };
    for (const auto& c : cases) {
        // A default ServerInfo with only the three chunk sizes set.
        ServerInfo info;
        info.chunk_min = c.min;
        info.chunk_avg = c.avg;
        info.chunk_max = c.max;
        auto p = chunk_params(info);
        if (c.reason.empty()) {
            ASSERT_TRUE(p) << c.avg;
            EXPECT_EQ(*p, (ChunkParams{c.min, c.avg, c.max}));
        } else {
            ASSERT_FALSE(p) << c.avg;
            EXPECT_EQ(p.error(), prefix + c.reason);
        }
    }
}

TEST(DeviceSignIn, RequestsAreCompactWithTotpOnlyWhenGiven) {
    // An unset totp is left out rather than written as null. When set, it goes between password
    // and device_name, and the platform is written in lower case.
    DeviceLoginRequest req{"ana@example.org", "pw\"1", std::nullopt, "laptop", Platform::Linux, "0.1.7"};
    EXPECT_EQ(*json::encode(req),
              R"({"email":"ana@example.org","password":"pw\"1","device_name":"laptop","platform":"linux",)"
              R"("client_version":"0.1.7"})");
    req.totp = "123456";
    EXPECT_EQ(*json::encode(req),
              R"({"email":"ana@example.org","password":"pw\"1","totp":"123456","device_name":"laptop",)"
              R"("platform":"linux","client_version":"0.1.7"})");
    EXPECT_EQ(*json::encode(DeviceStartRequest{"laptop", Platform::Web, "0.1.7"}),
              R"({"device_name":"laptop","platform":"web","client_version":"0.1.7"})");
    EXPECT_EQ(*json::encode(DevicePollRequest{"dc"}), R"({"device_code":"dc"})");
}

TEST(DeviceSignIn, PollAndStartAnswers) {
    auto pending = json::decode<DevicePollResponse>(R"({"status":"pending"})");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status, DevicePollStatus::Pending);
    // A pending or approved answer may lack login, and a null login reads the same.
    EXPECT_FALSE(pending->login);
    auto approved = json::decode<DevicePollResponse>(R"({"status":"approved","login":null})");
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->status, DevicePollStatus::Approved);
    EXPECT_FALSE(approved->login);

    // A full login built from the user and server info fixtures.
    const std::string login = R"({"device_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7e","device_token":"t","user":)" +
                              kUser + R"(,"server_info":)" + kServerInfo + "}";
    auto full = json::decode<DevicePollResponse>(R"({"status":"approved","login":)" + login + "}");
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->login->user.display_name, "Ana");
    EXPECT_EQ(full->login->server_info.chunk_avg, 262144u);

    const std::string start = R"({"device_code":"dc","user_code":"ABCD-1234","verification_url":"https://x/device",)"
                              R"("expires_at":"2024-01-02T03:04:05Z","interval_seconds":5})";
    auto s = json::decode<DeviceStartResponse>(start);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->interval_seconds, 5u);

    const Bad cases[] = {
        {R"({"status":"waiting"})", "status: unknown variant \"waiting\", expected one of \"pending\", "
                                    "\"approved\", \"denied\", \"expired\""},
        {R"({"status":"approved","login":)" + with(login, R"("member")", R"("boss")") + "}", ""},
        {R"({"status":"approved","login":)" + with(login, R"("chunk_min":65536,)", "") + "}",
         "login.server_info: missing field \"chunk_min\""},
    };
    for (const auto& c : cases) expect_refused<DevicePollResponse>(c);
    expect_refused<DeviceStartResponse>({with(start, R"(,"interval_seconds":5)", ""),
                                         "missing field \"interval_seconds\""});
    expect_refused<BrowserTicketResponse>({R"({"ticket":"x"})", "missing field \"expires_at\""});
}

const std::string kSpace =
    R"({"id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b","org_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7c",)"
    R"("kind":"team","name":"Team","permission":"write","root_node_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7d",)"
    R"("changelog_seq":7,"quota":{"limit":100,"used":10},"created_at":"2024-01-02T03:04:05Z",)"
    R"("updated_at":"2024-01-02T03:04:05Z"})";

const std::string kPolicy =
    R"({"document_management":true,"locking":true,"checkout_required":false,"version_labels":false,)"
    R"("approvals":false,"retention":{"years":7,"from":"created","versions":"all"},"view_logging":true,)"
    R"("activity_visible_to":"admins"})";

TEST(Space, ListsEveryKindWithDefaultsAndCatchAlls) {
    // Each `with` replaces the first "team", which is the kind value, since the name "Team" is
    // capitalised. The unknown kind "archive" reads as Unknown, and the last entry is a team with
    // a policy and contribute.
    const std::string list = "[" + with(kSpace, "team", "shared") + "," + with(kSpace, "team", "velliora") + "," +
                             with(kSpace, "team", "archive") + "," +
                             plus(kSpace, R"("policy":)" + kPolicy + R"(,"contribute":true)") + "]";
    auto spaces = json::decode<std::vector<Space>>(list);
    ASSERT_TRUE(spaces) << spaces.error().to_string();
    ASSERT_EQ(spaces->size(), 4u);
    EXPECT_EQ((*spaces)[0].kind, SpaceKind::Shared);
    EXPECT_EQ((*spaces)[1].kind, SpaceKind::Velliora);
    EXPECT_EQ((*spaces)[2].kind, SpaceKind::Unknown);
    EXPECT_FALSE((*spaces)[0].contribute);
    EXPECT_FALSE((*spaces)[0].policy);
    const Space& team = (*spaces)[3];
    EXPECT_EQ(team.kind, SpaceKind::Team);
    EXPECT_TRUE(team.contribute);
    ASSERT_TRUE(team.policy);
    // guests_allowed is absent from kPolicy and defaults to false.
    EXPECT_FALSE(team.policy->guests_allowed);
    EXPECT_EQ(team.policy->retention, (DocRetention{7, RetentionFrom::Created, RetentionVersions::All}));
    EXPECT_EQ(team.policy->activity_visible_to, ActivityVisibility::Admins);

    EXPECT_TRUE(json::decode<std::vector<Space>>("[]")->empty());
    // A list must be an array. A null policy and an absent or null quota limit read as none.
    EXPECT_FALSE(json::decode<std::vector<Space>>("{}"));
    EXPECT_FALSE(json::decode<Space>(plus(kSpace, R"("policy":null)"))->policy);
    EXPECT_FALSE(json::decode<SpaceQuota>(R"({"used":10})")->limit);
    EXPECT_FALSE(json::decode<SpaceQuota>(R"({"limit":null,"used":0})")->limit);
    EXPECT_EQ(json::decode<SpacePolicy>(with(kPolicy, "admins", "owners"))->activity_visible_to,
              ActivityVisibility::Unknown);
    EXPECT_EQ(read<Permission>(R"("read")"), Permission::Read);
}

TEST(Space, RefusesEveryBrokenRule) {
    const Bad spaces[] = {
        {"[" + kSpace + "," + with(kSpace, R"("write")", R"("admin")") + "]",
         "[1].permission: unknown variant \"admin\", expected one of \"read\", \"write\""},
        {"[" + with(kSpace, R"(,"quota":{"limit":100,"used":10})", "") + "]", "[0]: missing field \"quota\""},
        {"[" + with(kSpace, R"({"limit":100,"used":10})", R"({"limit":5})") + "]",
         "[0].quota: missing field \"used\""},
        {"[" + plus(kSpace, R"("contribute":null)") + "]",
         "[0].contribute: invalid type: null, expected a boolean"},
        {"[" + plus(kSpace, R"("policy":)" + plus(kPolicy, R"("guests_allowed":null)")) + "]",
         "[0].policy.guests_allowed: invalid type: null, expected a boolean"},
        {"[" + plus(kSpace, R"("policy":)" + with(kPolicy, R"("view_logging":true,)", "")) + "]",
         "[0].policy: missing field \"view_logging\""},
        {"[" + with(kSpace, R"("name")", R"("name":"x","name")") + "]", "[0]: duplicate field \"name\""},
    };
    for (const auto& c : spaces) expect_refused<std::vector<Space>>(c);
    const Bad retention[] = {
        {R"({"years":256,"from":"created","versions":"all"})", ""},
        {R"({"years":-1,"from":"created","versions":"all"})", ""},
        {R"({"years":1.5,"from":"created","versions":"all"})", ""},
        {R"({"years":1,"from":1,"versions":"all"})", ""},
    };
    for (const auto& c : retention) expect_refused<DocRetention>(c);
    EXPECT_EQ(read<DocRetention>(R"({"years":255,"from":"x","versions":"major"})"),
              (DocRetention{255, RetentionFrom::Unknown, RetentionVersions::Major}));
    EXPECT_EQ(json::decode<DocRetention>(R"({"years":0,"from":"modified","versions":"latest"})")->years, 0u);
}

const std::string kNode =
    R"({"id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a01","space_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a02",)"
    R"("parent_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a03","name":"a.txt","kind":"file",)"
    R"("current_version_id":null,"size_bytes":5,)"
    R"("content_hash":"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",)"
    R"("modified_at":"2024-01-02T03:04:05Z","created_at":"2024-01-02T03:04:05Z",)"
    R"("updated_at":"2024-01-02T03:04:05Z"})";

const std::string kVersion =
    R"({"id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a04","node_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a01","seq":1,)"
    R"("size_bytes":5,"content_hash":"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",)"
    R"("created_at":"2024-01-02T03:04:05Z","manifest":[{"hash":)"
    R"("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262","size":5,"offset":0}]})";

TEST(Node, ReadsObjectAndArrayFormsAndSkipsUnknownKeys) {
    // An unknown key is skipped, and absent current_version_id, doc and can_modify read as none or
    // false.
    auto n = json::decode<Node>(with(kNode, R"("name")", R"("extra":[{"a":1}],"name")"));
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(n->kind, NodeKind::File);
    EXPECT_FALSE(n->current_version_id);
    EXPECT_FALSE(n->doc);
    EXPECT_FALSE(n->can_modify);

    // The positional form gives all 17 members in order, with null for each absent optional, and
    // must equal the object form.
    const std::string array =
        R"(["0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a01","0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a02",)"
        R"("0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a03","a.txt","file",null,5,)"
        R"("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",null,"2024-01-02T03:04:05Z",)"
        R"("2024-01-02T03:04:05Z","2024-01-02T03:04:05Z",null,null,null,null,null])";
    EXPECT_EQ(read<Node>(array), *n);
    // Dropping the final null leaves 16 elements. The array form gets no defaults for trailing
    // optionals.
    expect_refused<Node>({with(array, ",null]", "]"), "invalid length 16, expected struct Node with 17 elements"});
    // The positional manifest entry is hash, size, offset.
    EXPECT_EQ(json::decode<ChunkManifestEntry>(
                  R"(["af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",5,0])")
                  ->size,
              5u);

    auto detail = json::decode<NodeDetail>(R"({"velliora_uploader":{"email":"e","name":"n"},"node":)" + kNode +
                                           R"(,"version":null,"chunk_grant":"g"})");
    ASSERT_TRUE(detail) << detail.error().to_string();
    EXPECT_FALSE(detail->version);
    EXPECT_EQ(detail->velliora_uploader, (VellioraUploader{"e", "n"}));
    auto full = json::decode<NodeDetail>(R"({"node":)" + kNode + R"(,"version":)" + kVersion + "}");
    ASSERT_TRUE(full) << full.error().to_string();
    // version and its manifest are both optional, and here the manifest holds one entry.
    EXPECT_EQ(full->version->manifest->size(), 1u);
}

TEST(Node, RefusesEveryBrokenRule) {
    const std::string upper = "AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262";
    // velliora_uploader refuses unknown keys, unlike Node. Node kind has no catch-all, and hashes
    // must be lower-case hex. seq is unsigned 32-bit, manifest sizes must be non-negative integers
    // (5.0 is refused), and repeated keys are refused.
    const Bad details[] = {
        {R"({"velliora_uploader":{"email":"e","name":"n","phone":"1"},"node":)" + kNode + "}",
         "velliora_uploader: unknown field \"phone\", expected one of \"email\", \"name\""},
        {R"({"node":)" + with(kNode, R"("file")", R"("link")") + "}",
         "node.kind: unknown variant \"link\", expected one of \"folder\", \"file\""},
        {R"({"node":)" + with(kNode, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262", upper) + "}",
         ""},
        {R"({"node":)" + kNode + R"(,"version":)" + with(kVersion, R"("seq":1)", R"("seq":4294967296)") + "}",
         "version.seq: invalid value: integer 4294967296, expected an unsigned 32-bit integer"},
        {R"({"node":)" + kNode + R"(,"version":)" + with(kVersion, R"("size":5)", R"("size":-5)") + "}", ""},
        {R"({"node":)" + kNode + R"(,"version":)" + with(kVersion, R"("size":5)", R"("size":5.0)") + "}", ""},
        {R"({"node":)" + kNode + R"(,"node":)" + kNode + "}", "duplicate field \"node\""},
    };
    for (const auto& c : details) expect_refused<NodeDetail>(c);
    // CommitResponse requires version, while the same body is a valid CreateNodeResponse.
    expect_refused<CommitResponse>({R"({"node":)" + kNode + R"(,"changelog_seq":3})", "missing field \"version\""});
    expect_refused<ChunkCheckResponse>({R"({"missing":[")" + upper + R"("]})", ""});
    EXPECT_TRUE(json::decode<CreateNodeResponse>(R"({"node":)" + kNode + R"(,"changelog_seq":3})"));
}

TEST(Node, RequestBodies) {
    const Uuid a = *Uuid::parse("0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a01");
    // Parsed from upper-case text, b is written in lower case below.
    const Uuid b = *Uuid::parse("0190A5B2-7C3D-7E4F-8A1B-2C3D4E5F6A02");
    // The trailing empty optionals are left out of the encoded body.
    CreateNodeRequest folder{a, b, "Docs", NodeKind::Folder, Timestamp(0), {}, {}, {}, {}};
    EXPECT_EQ(*json::encode(folder),
              R"({"space_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a01","parent_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a02",)"
              R"("name":"Docs","kind":"folder","modified_at":"1970-01-01T00:00:00.000000Z"})");
    const ChunkHash h = ChunkHash::of(std::string_view("hello"));
    CommitRequest commit{Timestamp(0), 5, h, {{h, 5, 0}}, std::nullopt};
    auto text = *json::encode(commit);
    // Unlike most optionals, base_version_id is written as an explicit null. The 24 characters are
    // exactly `,"base_version_id":null}`.
    EXPECT_EQ(text.substr(text.size() - 24), R"(,"base_version_id":null})");
    EXPECT_EQ(read<CommitRequest>(text), commit);
    EXPECT_EQ(*json::encode(UpdateNodeRequest{"new", std::nullopt}), R"({"name":"new"})");
    // Unset members are left out, so an empty update encodes as {}.
    EXPECT_EQ(*json::encode(UpdateNodeRequest{}), "{}");
    // Hashes are sent as to_hex text.
    EXPECT_EQ(*json::encode(ChunkCheckRequest{{h}}), R"({"hashes":[")" + std::string(h.to_hex().as_str()) + R"("]})");
}

TEST(NodeDoc, ReadsEveryPartWithCatchAllsAndDefaults) {
    // A doc with every member absent equals the default value.
    auto empty = json::decode<NodeDoc>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, NodeDoc{});

    const std::string doc =
        R"({"lock":{"owner_user_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a01","owner_name":"Ana",)"
        R"("expires_at":"2024-01-02T03:04:05Z","source":"WOPI"},"hold":{"since":"2024-01-02T03:04:05Z"},)"
        R"("retain_until":"2030-01-01T00:00:00Z","approval":{"state":"approved","approver_user_ids":[]},)"
        R"("x":{"nested":[1,2,{"y":null}]},"mail":{"message_id":null,"from":"a","to":"b","subject":"s",)"
        R"("via":"other","saved_at":"2024-01-02T03:04:05Z"}})";
    auto d = json::decode<NodeDoc>(doc);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->lock->source, LockSource::Unknown);
    EXPECT_TRUE(d->hold);
    EXPECT_EQ(d->approval->state, ApprovalState::Approved);
    EXPECT_TRUE(d->approval->approver_user_ids.empty());
    EXPECT_FALSE(d->fields_incomplete);
    EXPECT_EQ(d->mail->via, MailVia::Other);
    EXPECT_FALSE(d->mail->message_id);
    EXPECT_FALSE(d->mail->date);
    EXPECT_EQ(read<MailVia>(R"("fax")"), MailVia::Unknown);
    EXPECT_FALSE(json::decode<NodeDoc>(R"({"lock":null})")->lock);

    const Bad cases[] = {
        {R"({"fields_incomplete":null})", "fields_incomplete: invalid type: null, expected a boolean"},
        {R"({"lock":{}})", "lock: missing field \"owner_user_id\""},
        {with(doc, R"("WOPI")", "1"), ""},
        {with(doc, R"(,"approver_user_ids":[])", ""), "approval: missing field \"approver_user_ids\""},
        {with(doc, R"("approver_user_ids":[])", R"("approver_user_ids":null)"), ""},
        {with(doc, R"(,"saved_at":"2024-01-02T03:04:05Z")", ""), "mail: missing field \"saved_at\""},
        {R"({"hold":{"since":"2024-01-02T03:04:05Z"},"hold":null})", "duplicate field \"hold\""},
    };
    for (const auto& c : cases) expect_refused<NodeDoc>(c);
}

TEST(NodeDoc, ErrorDetailsTakeTheLastRepeatedKey) {
    // The doc repeats hold, first as null and then as an object.
    const std::string node = plus(kNode, R"("doc":{"hold":null,"hold":{"since":"2024-01-02T03:04:05Z"}})");
    // In an answer body the repeated key fails the whole answer.
    EXPECT_FALSE(json::decode<NameTakenDetails>(R"({"existing_node":)" + node + "}"));
    // Inside an error envelope's details the last one wins.
    auto env = ErrorResponse::from_json(R"({"error":{"code":"CONFLICT","message":"m","details":{"current_node":)" +
                                        node + "}}}");
    ASSERT_TRUE(env) << env.error().to_string();
    // The details member is taken back out as a Value, so decode_value reads it with the
    // envelope's last-key-wins result.
    auto details = json::decode_value<ConflictDetails>(json::Value(env->error.details));
    ASSERT_TRUE(details) << details.error().to_string();
    // The second, non-null hold is the one kept.
    EXPECT_TRUE(details->current_node.doc->hold);
    EXPECT_FALSE(details->current_version_id);
    auto missing = json::decode_value<NameTakenDetails>(json::Value(json::Object{}));
    ASSERT_FALSE(missing);
    // decode_value has no text, so line and column are 0.
    EXPECT_EQ(missing.error(), (json::ReadError{"missing field \"existing_node\"", 0, 0}));
}

TEST(ChangeFeed, PagesWithCatchAllOpsAndOptionalTokens) {
    // seq and op may come in any order, an unknown op reads as Unknown, and an extra top-level key
    // is skipped.
    auto page = json::decode<ChangesResponse>(R"({"changes":[{"seq":1,"op":"create","node":)" + kNode +
                                              R"(},{"op":"teleport","seq":2,"node":)" + kNode +
                                              R"(}],"next_cursor":2,"has_more":false,"snapshot_required":false,"x":1})");
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->changes.size(), 2u);
    EXPECT_EQ(page->changes[0].op, ChangeOp::Create);
    EXPECT_EQ(page->changes[1].op, ChangeOp::Unknown);
    EXPECT_EQ(read<ChangeOp>(R"("node_meta_changed")"), ChangeOp::NodeMetaChanged);
    // A non-string op is refused even though unknown strings are accepted, and the message lists
    // the known variants.
    expect_refused<ChangesResponse>(
        {R"({"changes":[{"seq":1,"op":3,"node":)" + kNode +
             R"(}],"next_cursor":2,"has_more":false,"snapshot_required":false})",
         "changes[0].op: invalid type: integer 3, expected one of \"create\", \"update\", \"move\", \"rename\", "
         "\"delete\", \"restore\", \"purge\", \"node_meta_changed\""});

    // next_page_token may be null or absent, but changelog_seq is required.
    auto tree = json::decode<TreeResponse>(R"({"nodes":[)" + kNode + R"(],"next_page_token":null,"changelog_seq":9})");
    ASSERT_TRUE(tree);
    EXPECT_FALSE(tree->next_page_token);
    EXPECT_EQ(tree->changelog_seq, 9u);
    EXPECT_TRUE(json::decode<TreeResponse>(R"({"nodes":[],"changelog_seq":9,"extra":{}})"));
    expect_refused<TreeResponse>({R"({"nodes":[]})", "missing field \"changelog_seq\""});
}

}  // namespace
}  // namespace lodra
