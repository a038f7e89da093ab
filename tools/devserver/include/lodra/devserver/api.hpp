#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lodra/common/types.hpp"
#include "lodra/devserver/model.hpp"
#include "lodra/devserver/router.hpp"

namespace lodra::devserver {

// The server API under "/api/v1" for sign-in, spaces, the change feed and tree snapshots,
// over the users and tokens of a Model and state of its own:
//   POST   /auth/device/login     password and one-time-code sign-in
//   POST   /auth/device/start     device-code flow: start, then poll
//   POST   /auth/device/poll
//   DELETE /auth/device           sign-out (revokes the token)
//   POST   /auth/browser/tickets  one-time browser ticket (60 s)
//   GET    /spaces                the caller's spaces
//   GET    /spaces/{id}/changes   change feed from a cursor
//   GET    /spaces/{id}/tree      paged snapshot
// Login and device start replay the stored answer for a repeated "Idempotency-Key".
// Tests change the state through the methods below while the server runs. Thread-safe;
// the routes keep the state alive, so an Api may be dropped before its server.
class Api {
public:
    explicit Api(Model& model);

    void install(Router& router);

    // ---- accounts -----------------------------------------------------------------------
    // A user that signs in with this password; with `totp`, sign-in also asks for that code.
    Model::User add_account(std::string email, std::string password, std::optional<std::string> totp = {});
    void set_locked(const std::string& user_id, bool locked);
    void set_server_info(ServerInfo info);
    ServerInfo server_info() const;

    // ---- device-code flow ---------------------------------------------------------------
    enum class Outcome { Approve, Deny, Expire };
    // Settles the pending flow started with this user code; false when there is none (or, for
    // Approve, the user is unknown). Approve signs the flow's device in as the user.
    bool settle(std::string_view user_code, Outcome outcome, const std::string& user_id = {});
    // The flow's lifetime given in start answers.
    void set_device_flow(std::chrono::seconds lifetime, std::uint32_t interval_seconds);

    // ---- spaces and nodes ---------------------------------------------------------------
    // A space with its root folder; `members` see it with their permission. Any kind but Unknown.
    Space add_space(SpaceKind kind, std::string name, std::vector<std::pair<std::string, Permission>> members);
    // Each change below is appended to the space's change log with the next sequence number.
    Node create(const Uuid& space_id, const Uuid& parent_id, std::string name, NodeKind kind,
                std::uint64_t size = 0);
    Node rename(const Uuid& node_id, std::string name);
    Node move(const Uuid& node_id, const Uuid& parent_id);
    Node update(const Uuid& node_id, std::uint64_t size);
    Node remove(const Uuid& node_id);
    // Stores the node as given (a new one or a new state of one) and logs the change; for
    // routes of other endpoints that change nodes. Returns the node with its "updated_at".
    Node apply(ChangeOp op, Node node);
    std::optional<Node> node(const Uuid& node_id) const;
    // The live child of this folder with exactly this name, if any.
    std::optional<Node> child(const Uuid& parent_id, std::string_view name) const;
    // The user's permission on the space; none when the user is no member or there is no space.
    std::optional<Permission> permission(const std::string& user_id, const Uuid& space_id) const;
    std::uint64_t seq(const Uuid& space_id) const;
    // Drops the log up to `seq`: a cursor below it then gets "snapshot_required".
    void compact(const Uuid& space_id, std::uint64_t seq);
    // Page tokens handed out so far are refused with SNAPSHOT_REQUIRED.
    void invalidate_snapshots(const Uuid& space_id);
    // Largest pages served, below the limits the client asks for (0: no cap of our own).
    void set_page_caps(std::size_t changes, std::size_t nodes);

    struct State;  // shared with the installed routes

private:
    std::shared_ptr<State> state_;
};

}  // namespace lodra::devserver
