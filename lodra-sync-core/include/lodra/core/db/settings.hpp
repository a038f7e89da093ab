#pragma once

#include "lodra/core/db/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The connection's key/value tables (`settings`, `meta`), the counters kept in `meta`,
// the exclusion list and the observer-to-engine command queue. Every function runs in
// the caller's transaction (or statement by statement under Db::with).
namespace lodra::db::settings {

inline constexpr std::size_t kMaxExclusionEntries = 1024;
inline constexpr std::size_t kMaxExclusionBytes = 1024;
// Commands beyond the newest this many are dropped unseen.
inline constexpr std::int64_t kKeptCommands = 1024;

struct Exclusions {
    std::vector<std::string> patterns;     // exclusions.kind 1
    std::optional<std::uint64_t> max_size;  // bytes
    std::vector<std::string> folders;       // exclusions.kind 2, no leading or trailing "/"

    friend bool operator==(const Exclusions&, const Exclusions&) = default;
};

enum class CommandKind : std::int64_t {
    FullSync = 1,     // no argument
    Reload = 2,       // settings or policy changed; no argument
    Hydrate = 3,      // item id as decimal text; the download is already queued
    LocalChange = 4,  // the changed path
    Wake = 5,         // item id as decimal text
};

struct Command {
    std::int64_t id = 0;
    CommandKind kind = CommandKind::FullSync;
    std::optional<std::string> arg;

    friend bool operator==(const Command&, const Command&) = default;
};

// Runs `sql` (one "?1" parameter) with the key; no row is none, a non-text value fails.
Result<std::optional<std::string>> kv_get(Conn& c, std::string_view sql, std::string_view key);

Result<std::optional<std::string>> get(Conn& c, std::string_view key);
Result<void> set(Conn& c, std::string_view key, std::string_view value);
Result<void> unset(Conn& c, std::string_view key);
// True only for the stored text "1"; the default when the key is absent.
Result<bool> get_bool(Conn& c, std::string_view key, bool fallback);

Result<std::optional<std::string>> meta(Conn& c, std::string_view key);
Result<void> set_meta(Conn& c, std::string_view key, std::string_view value);
// Adds one to a decimal counter in `meta` (absent or unparsable counts as 0; saturates at
// the signed 64-bit maximum) and returns the new value.
Result<std::int64_t> next_counter(Conn& c, std::string_view key);

Result<Exclusions> exclusions(Conn& c);
// Validates, then replaces the list; bumps "exclusions.folder_generation" when the folders
// changed. Run inside a transaction so that a late failure keeps the old list.
Result<void> set_exclusions(Conn& c, const Exclusions& list);

Result<void> push_command(Conn& c, CommandKind kind, const std::optional<std::string>& arg);
// The oldest `limit` commands in id order, deleted as they are returned. An unknown kind
// comes back as a full sync without argument.
Result<std::vector<Command>> take_commands(Conn& c, std::int64_t limit);

// Decimal parsers of stored setting texts (an optional leading "+"; "-" only for signed).
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

}  // namespace lodra::db::settings
