#pragma once

// The server's records of account storage: usage, the trash and its purge, and the clean-up
// of old file versions. Answers read with json::decode; request records write compact JSON
// in declaration order with every key present. Answer records have writers too, which only
// the development server uses.

#include "lodra/common/json/codec.hpp"
#include "lodra/common/json/value_types.hpp"
#include "lodra/common/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lodra {

// Which old versions a clean-up removes; sent to the server as "all" or "older_than".
enum class VersionCleanupMode : std::uint8_t { All, OlderThan };

struct PersonalLodraUsage {
    Uuid user_id;
    std::string email;
    std::string display_name;
    std::uint64_t current_bytes = 0;
    std::uint64_t version_bytes = 0;
    std::uint64_t trash_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t transfer_used_bytes = 0;      // absent key: 0
    std::uint64_t transfer_reserved_bytes = 0;  // absent key: 0
    std::optional<std::uint64_t> quota_bytes;   // none: no quota
    friend bool operator==(const PersonalLodraUsage&, const PersonalLodraUsage&) = default;
};

struct TrashItem {
    Node node;  // its deleted_at is the time of deletion
    std::uint64_t descendant_count = 0;
    std::uint64_t logical_bytes = 0;
    friend bool operator==(const TrashItem&, const TrashItem&) = default;
};

struct TrashListResponse {
    std::vector<TrashItem> items;
    std::optional<std::string> next_page_token;  // none on the last page
    friend bool operator==(const TrashListResponse&, const TrashListResponse&) = default;
};

struct TrashPurgePreview {
    Timestamp previewed_at;
    std::uint64_t items = 0;
    std::uint64_t nodes = 0;
    std::uint64_t versions = 0;
    std::uint64_t chunk_references = 0;
    std::uint64_t logical_bytes = 0;
    std::string selection_token;  // opaque; sent back unchanged
    friend bool operator==(const TrashPurgePreview&, const TrashPurgePreview&) = default;
};

inline constexpr std::string_view kTrashPurgeConfirmation = "permanently-delete-all-trashed-items";
inline constexpr std::string_view kVersionCleanupConfirmation = "delete-old-versions";

struct TrashPurgeRequest {
    Timestamp previewed_at;
    std::uint64_t expected_items = 0;
    std::uint64_t expected_logical_bytes = 0;
    std::string selection_token;
    std::string confirmation{kTrashPurgeConfirmation};

    // The preview's figures sent back unchanged with the confirmation text.
    static TrashPurgeRequest from(const TrashPurgePreview& preview);
    friend bool operator==(const TrashPurgeRequest&, const TrashPurgeRequest&) = default;
};

struct TrashPurgeResult {
    std::uint64_t deleted_items = 0;
    std::uint64_t released_logical_bytes = 0;
    friend bool operator==(const TrashPurgeResult&, const TrashPurgeResult&) = default;
};

struct VersionCleanupPreview {
    VersionCleanupMode mode = VersionCleanupMode::All;
    std::optional<std::uint32_t> retention_days;
    Timestamp previewed_at;
    std::uint64_t versions = 0;
    std::uint64_t logical_bytes = 0;
    std::uint32_t effective_retention_days = 0;
    friend bool operator==(const VersionCleanupPreview&, const VersionCleanupPreview&) = default;
};

struct VersionCleanupRequest {
    VersionCleanupMode mode = VersionCleanupMode::All;
    std::optional<std::uint32_t> retention_days;  // written as null when none
    Timestamp previewed_at;
    std::uint64_t expected_versions = 0;
    std::uint64_t expected_logical_bytes = 0;
    std::string confirmation{kVersionCleanupConfirmation};

    static VersionCleanupRequest from(const VersionCleanupPreview& preview);
    friend bool operator==(const VersionCleanupRequest&, const VersionCleanupRequest&) = default;
};

struct VersionCleanupResult {
    VersionCleanupMode mode = VersionCleanupMode::All;
    std::optional<std::uint32_t> retention_days;
    std::uint64_t deleted_versions = 0;
    std::uint64_t released_logical_bytes = 0;
    std::optional<Timestamp> retention_cleanup_after;
    friend bool operator==(const VersionCleanupResult&, const VersionCleanupResult&) = default;
};

}  // namespace lodra

template <>
struct lodra::json::Codec<lodra::VersionCleanupMode> : EnumCodec<VersionCleanupMode> {
    static constexpr EnumText<VersionCleanupMode> cases[] = {
        {"all", VersionCleanupMode::All}, {"older_than", VersionCleanupMode::OlderThan}};
    static constexpr bool unit_object = true;
};

#define LODRA_STORAGE_CODEC(T)                                            \
    template <>                                                           \
    struct lodra::json::Codec<lodra::T> {                                 \
        static bool read(Decoder& d, const Value& v, lodra::T& out);      \
        static void write(Writer& w, const lodra::T& x);                  \
    }

LODRA_STORAGE_CODEC(PersonalLodraUsage);
LODRA_STORAGE_CODEC(TrashItem);
LODRA_STORAGE_CODEC(TrashListResponse);
LODRA_STORAGE_CODEC(TrashPurgePreview);
LODRA_STORAGE_CODEC(TrashPurgeRequest);
LODRA_STORAGE_CODEC(TrashPurgeResult);
LODRA_STORAGE_CODEC(VersionCleanupPreview);
LODRA_STORAGE_CODEC(VersionCleanupRequest);
LODRA_STORAGE_CODEC(VersionCleanupResult);

#undef LODRA_STORAGE_CODEC
