#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "lodra/common/types.hpp"
#include "lodra/devserver/api.hpp"
#include "lodra/devserver/chunks.hpp"
#include "lodra/devserver/model.hpp"
#include "lodra/devserver/router.hpp"

namespace lodra::devserver {

// The node routes under "/api/v1" over the spaces and nodes of an Api and the chunks of a
// ChunkStore:
//   GET    /nodes/{id}          the node, its current version with manifest and a chunk grant
//   POST   /nodes               create a folder, or a file with its content
//   POST   /nodes/{id}/commit   a new version of a file, based on the current one
//   PATCH  /nodes/{id}          rename or move
//   DELETE /nodes/{id}          to the trash
//   POST   /nodes/{id}/restore  out of the trash
// Refusals: NOT_FOUND (node, parent or space), READ_ONLY_SPACE, NAME_TAKEN with
// "existing_node", CONFLICT with "current_node" for a stale base version, VALIDATION_ERROR
// (with "missing" when chunks are not stored), FILE_TOO_LARGE, QUOTA_EXCEEDED, LEGAL_HOLD.
// Changing calls replay their first answer for a repeated "Idempotency-Key". Thread-safe.
class NodeRoutes {
public:
    NodeRoutes(const Model& model, Api& api, ChunkStore& chunks);
    void install(Router& router);

    void set_max_file_size(std::uint64_t bytes);
    // Bytes of current file content the whole server may hold; none: no limit.
    void set_quota(std::optional<std::uint64_t> bytes);
    void set_legal_hold(const Uuid& node_id, bool held);
    std::optional<Version> current_version(const Uuid& node_id) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace lodra::devserver
