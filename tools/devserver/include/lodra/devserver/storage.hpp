#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lodra/common/search_types.hpp"
#include "lodra/common/storage_types.hpp"
#include "lodra/devserver/model.hpp"
#include "lodra/devserver/router.hpp"

namespace lodra::devserver {

// Account storage and search under "/api/v1", over state that tests set up directly:
//   GET    /users/me/usage                  the usage record (set_usage)
//   GET    /users/me/trash?limit=&page_token=  pages of the trash
//   POST   /users/me/trash/{node_id}        restore one entry
//   DELETE /users/me/trash/{node_id}        purge one entry (204)
//   GET    /users/me/trash/purge-all        preview of emptying the trash, with a selection token
//   POST   /users/me/trash/purge-all        execute; the preview's figures, token and the text
//                                           "permanently-delete-all-trashed-items" must match
//   GET    /users/me/version-cleanup?mode=all | mode=older_than&retention_days=N
//   POST   /users/me/version-cleanup        execute with the preview's figures and the text
//                                           "delete-old-versions"
//   GET    /search?limit=&q=[&space_id=]    nodes whose name or text holds the query
//   GET    /search/index-snippets?space_id=&since=&limit=
// A mismatched execution is refused with 409 "CONFIRMATION_MISMATCH". Changing calls replay
// their first answer for a repeated "Idempotency-Key". Thread-safe; the routes hold the state.
class StorageApi {
public:
    explicit StorageApi(const Model& model);
    void install(Router& router);

    // The time previews are stamped with and version ages are measured from.
    void set_now(Timestamp now);
    void set_usage(PersonalLodraUsage usage);
    // An entry of the trash; its node should carry deleted_at.
    void add_trash(TrashItem item);
    std::vector<TrashItem> trash() const;
    // A stored older version that version clean-up may remove.
    void add_old_version(Timestamp created_at, std::uint64_t bytes);
    std::size_t old_versions() const;

    // A node that search finds by its name or by `text`.
    void add_searchable(Node node, std::string text, double score);
    // Appends an entry to the space's snippet feed with the next sequence number.
    void add_snippet(const Uuid& space_id, const Uuid& node_id, std::string summary, bool deleted = false);
    enum class Access { Allowed, Forbidden, NotFound };
    void set_space_access(const Uuid& space_id, Access access);
    // Positions from 1 to below `floor` are answered with "SNAPSHOT_REQUIRED"; 0 reads it all.
    void set_snippet_floor(const Uuid& space_id, std::uint64_t floor);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace lodra::devserver
