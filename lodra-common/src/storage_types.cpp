/*
 * JSON codecs for storage usage, trash listing and purging, and version cleanup. Each type has a
 * field table built once at namespace scope, and a macro generates Codec read and write members
 * that forward to it. Purge and cleanup each pair a preview with a request. from copies the
 * preview's time, counts and byte totals into the request and adds the fixed confirmation text, so
 * the request restates what the preview showed.
 */
#include "lodra/common/storage_types.hpp"

namespace lodra {
namespace {

using json::defaulted;
using json::field;
using json::record;

// Only the two transfer counters here use defaulted. Every other key goes through field.
const auto kUsage = record<PersonalLodraUsage>(
    "struct PersonalLodraUsage", field("user_id", &PersonalLodraUsage::user_id),
    field("email", &PersonalLodraUsage::email), field("display_name", &PersonalLodraUsage::display_name),
    field("current_bytes", &PersonalLodraUsage::current_bytes),
    field("version_bytes", &PersonalLodraUsage::version_bytes), field("trash_bytes", &PersonalLodraUsage::trash_bytes),
    field("used_bytes", &PersonalLodraUsage::used_bytes),
    defaulted("transfer_used_bytes", &PersonalLodraUsage::transfer_used_bytes),
    defaulted("transfer_reserved_bytes", &PersonalLodraUsage::transfer_reserved_bytes),
    field("quota_bytes", &PersonalLodraUsage::quota_bytes));

const auto kTrashItem = record<TrashItem>("struct TrashItem", field("node", &TrashItem::node),
                                          field("descendant_count", &TrashItem::descendant_count),
                                          field("logical_bytes", &TrashItem::logical_bytes));

const auto kTrashList =
    record<TrashListResponse>("struct TrashListResponse", field("items", &TrashListResponse::items),
                              field("next_page_token", &TrashListResponse::next_page_token));

// selection_token and previewed_at come back unchanged in the purge request built by
// TrashPurgeRequest::from.
const auto kTrashPurgePreview = record<TrashPurgePreview>(
    "struct TrashPurgePreview", field("previewed_at", &TrashPurgePreview::previewed_at),
    field("items", &TrashPurgePreview::items), field("nodes", &TrashPurgePreview::nodes),
    field("versions", &TrashPurgePreview::versions), field("chunk_references", &TrashPurgePreview::chunk_references),
    field("logical_bytes", &TrashPurgePreview::logical_bytes),
    field("selection_token", &TrashPurgePreview::selection_token));

// Preview totals travel under new names: items becomes expected_items and logical_bytes becomes
// expected_logical_bytes.
const auto kTrashPurgeRequest = record<TrashPurgeRequest>(
    "struct TrashPurgeRequest", field("previewed_at", &TrashPurgeRequest::previewed_at),
    field("expected_items", &TrashPurgeRequest::expected_items),
    field("expected_logical_bytes", &TrashPurgeRequest::expected_logical_bytes),
    field("selection_token", &TrashPurgeRequest::selection_token),
    field("confirmation", &TrashPurgeRequest::confirmation));

const auto kTrashPurgeResult =
    record<TrashPurgeResult>("struct TrashPurgeResult", field("deleted_items", &TrashPurgeResult::deleted_items),
                             field("released_logical_bytes", &TrashPurgeResult::released_logical_bytes));

const auto kCleanupPreview = record<VersionCleanupPreview>(
    "struct VersionCleanupPreview", field("mode", &VersionCleanupPreview::mode),
    field("retention_days", &VersionCleanupPreview::retention_days),
    field("previewed_at", &VersionCleanupPreview::previewed_at), field("versions", &VersionCleanupPreview::versions),
    field("logical_bytes", &VersionCleanupPreview::logical_bytes),
    field("effective_retention_days", &VersionCleanupPreview::effective_retention_days));

// Of the three cleanup tables, only this one marks retention_days with write_null.
const auto kCleanupRequest = record<VersionCleanupRequest>(
    "struct VersionCleanupRequest", field("mode", &VersionCleanupRequest::mode),
    field("retention_days", &VersionCleanupRequest::retention_days).write_null(),
    field("previewed_at", &VersionCleanupRequest::previewed_at),
    field("expected_versions", &VersionCleanupRequest::expected_versions),
    field("expected_logical_bytes", &VersionCleanupRequest::expected_logical_bytes),
    field("confirmation", &VersionCleanupRequest::confirmation));

const auto kCleanupResult = record<VersionCleanupResult>(
    "struct VersionCleanupResult", field("mode", &VersionCleanupResult::mode),
    field("retention_days", &VersionCleanupResult::retention_days),
    field("deleted_versions", &VersionCleanupResult::deleted_versions),
    field("released_logical_bytes", &VersionCleanupResult::released_logical_bytes),
    field("retention_cleanup_after", &VersionCleanupResult::retention_cleanup_after));

}  // namespace

// The braced list is positional and follows the key order of kTrashPurgeRequest. It depends on the
// struct declaring its members in that same order. The preview's nodes, versions and
// chunk_references are not carried over.
TrashPurgeRequest TrashPurgeRequest::from(const TrashPurgePreview& p) {
    return {p.previewed_at, p.items, p.logical_bytes, p.selection_token, std::string(kTrashPurgeConfirmation)};
}

// mode and retention_days are copied as they are, and versions becomes expected_versions.
// effective_retention_days from the preview is not part of the request.
VersionCleanupRequest VersionCleanupRequest::from(const VersionCleanupPreview& p) {
    return {p.mode, p.retention_days, p.previewed_at, p.versions, p.logical_bytes,
            std::string(kVersionCleanupConfirmation)};
}

// Expands to the two out-of-line Codec members for T, both forwarding to the named table. It is
// undefined after its last use so it goes no further than this file.
#define LODRA_STORAGE_CODEC(T, schema)                                                              \
    bool json::Codec<T>::read(Decoder& d, const Value& v, T& out) { return schema.read(d, v, out); } \
    void json::Codec<T>::write(Writer& w, const T& x) { schema.write(w, x); }

// One line per type. A new storage type needs its table above and a line here, or its Codec
// members stay undefined.
LODRA_STORAGE_CODEC(PersonalLodraUsage, kUsage)
LODRA_STORAGE_CODEC(TrashItem, kTrashItem)
LODRA_STORAGE_CODEC(TrashListResponse, kTrashList)
LODRA_STORAGE_CODEC(TrashPurgePreview, kTrashPurgePreview)
LODRA_STORAGE_CODEC(TrashPurgeRequest, kTrashPurgeRequest)
LODRA_STORAGE_CODEC(TrashPurgeResult, kTrashPurgeResult)
LODRA_STORAGE_CODEC(VersionCleanupPreview, kCleanupPreview)
LODRA_STORAGE_CODEC(VersionCleanupRequest, kCleanupRequest)
LODRA_STORAGE_CODEC(VersionCleanupResult, kCleanupResult)

#undef LODRA_STORAGE_CODEC

}  // namespace lodra
