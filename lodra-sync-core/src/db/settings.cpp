/*
 * Stores user-facing settings in the settings table and internal state in meta, both as key-value
 * text. It also keeps the exclusion list (name patterns and folders) and a capped command queue
 * that one side pushes to and the engine drains. Writes check that text is valid UTF-8 first.
 * Decimal parsing shared by these readers treats any malformed number as absent rather than as an
 * error. Changing the set of excluded folders raises a folder generation counter kept in settings.
 */
#include "lodra/core/db/settings.hpp"

#include "lodra/common/unicode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace lodra::db::settings {
namespace {

constexpr std::string_view kMaxSizeKey = "exclusions.max_size";
constexpr std::string_view kFolderGenerationKey = "exclusions.folder_generation";
constexpr std::int64_t kPatternKind = 1;
constexpr std::int64_t kFolderKind = 2;

// Accepts only a whole string of digits with an optional single sign. "+5" gives 5, and "12x", "",
// "+" and an out-of-range value give nullopt; "-3" parses only for signed types.
template <class T>
std::optional<T> parse_decimal(std::string_view text) noexcept {
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    // from_chars takes neither "+" nor, for unsigned types, "-"; "+-1" must not parse either.
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Edge whitespace and slashes are stripped, so " /a/b/ " becomes "a/b".
std::string_view trim_folder(std::string_view folder) {
    folder = unicode::trim_white_space(folder);
    while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    return folder;
}

Result<void> check_entry(std::string_view entry, bool folder) {
    // Emptiness is judged after trimming, so "   " or "//" is rejected. The byte limit applies to
    // the untrimmed entry.
    std::string_view kept = folder ? trim_folder(entry) : unicode::trim_white_space(entry);
    if (kept.empty() || entry.size() > kMaxExclusionBytes) {
        return unexpected(Error::invalid("exclusion entries must be 1..=1024 bytes"));
    }
    return require_utf8(entry, "exclusion entry");
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) noexcept { return parse_decimal<std::int64_t>(text); }

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept { return parse_decimal<std::uint64_t>(text); }

// The SQL must select one text column and bind the key as ?1; nullopt means no row.
Result<std::optional<std::string>> kv_get(Conn& c, std::string_view sql, std::string_view key) {
    return c.query_one<std::string>(sql, [](const Stmt& s) { return s.text(0); }, key);
}

Result<std::optional<std::string>> get(Conn& c, std::string_view key) {
    return kv_get(c, "SELECT value FROM settings WHERE key = ?1", key);
}

Result<void> set(Conn& c, std::string_view key, std::string_view value) {
    LODRA_TRY(require_utf8(value, "setting value"));
    // Replaces any existing value under the key.
    return c.run("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
}

Result<void> unset(Conn& c, std::string_view key) {
    return c.run("DELETE FROM settings WHERE key = ?1", key);
}

Result<bool> get_bool(Conn& c, std::string_view key, bool fallback) {
    std::optional<std::string> v = LODRA_TRY(get(c, key));
    if (!v) return fallback;
    // Only the exact text "1" is true; "true" or "yes" read as false, and only a missing key
    // yields the fallback.
    return *v == "1";
}

Result<std::optional<std::string>> meta(Conn& c, std::string_view key) {
    return kv_get(c, "SELECT value FROM meta WHERE key = ?1", key);
}

Result<void> set_meta(Conn& c, std::string_view key, std::string_view value) {
    LODRA_TRY(require_utf8(value, "setting value"));
    return c.run("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", key, value);
}

Result<std::int64_t> next_counter(Conn& c, std::string_view key) {
    std::optional<std::string> stored = LODRA_TRY(meta(c, key));
    // A missing or unparsable stored value counts as 0, so the first call returns 1.
    std::int64_t current = stored ? parse_i64(*stored).value_or(0) : 0;
    // Saturates at the int64 maximum, so at the top the same value is returned again.
    std::int64_t next = current == std::numeric_limits<std::int64_t>::max() ? current : current + 1;
    LODRA_TRY(set_meta(c, key, std::to_string(next)));
    return next;
}

Result<Exclusions> exclusions(Conn& c) {
    Exclusions out;
    std::optional<std::string> max = LODRA_TRY(get(c, kMaxSizeKey));
    // An unparsable stored limit reads as no limit.
    if (max) out.max_size = parse_u64(*max);
    Result<Stmt> st = c.prepare("SELECT kind, value FROM exclusions ORDER BY id");
    if (!st) return unexpected(std::move(st).error());
    for (;;) {
        bool row = LODRA_TRY(st->step());
        if (!row) break;
        std::int64_t kind = LODRA_TRY(st->int64(0));
        std::string value = LODRA_TRY(st->text(1));
        (kind == kPatternKind ? out.patterns : out.folders).push_back(std::move(value));
    }
    return out;
}

Result<void> set_exclusions(Conn& c, const Exclusions& list) {
    if (list.patterns.size() + list.folders.size() > kMaxExclusionEntries) {
        return unexpected(Error::invalid(fmt::format("at most {} exclusion entries", kMaxExclusionEntries)));
    }
    // Every entry is validated before the table is touched, so a single bad entry leaves the
    // stored list unchanged.
    for (const auto& p : list.patterns) LODRA_TRY(check_entry(p, false));
    for (const auto& f : list.folders) LODRA_TRY(check_entry(f, true));

    Exclusions old = LODRA_TRY(exclusions(c));
    LODRA_TRY(c.run("DELETE FROM exclusions"));
    // Entries are stored trimmed, and UNIQUE (kind, value) plus OR IGNORE drop repeats that meet
    // after trimming: folders "a/" and "/a" both become one row "a".
    constexpr std::string_view insert = "INSERT OR IGNORE INTO exclusions (kind, value) VALUES (?1, ?2)";
    for (const auto& p : list.patterns) {
        LODRA_TRY(c.run(insert, kPatternKind, unicode::trim_white_space(p)));
    }
    for (const auto& f : list.folders) {
        LODRA_TRY(c.run(insert, kFolderKind, trim_folder(f)));
    }

    Exclusions now = LODRA_TRY(exclusions(c));
    // Compares the lists as read back in id order, so a reorder counts as a change just as an
    // added or removed folder does. Pattern changes do not raise the generation.
    if (now.folders != old.folders) {
        std::optional<std::string> stored = LODRA_TRY(get(c, kFolderGenerationKey));
        std::int64_t gen = stored ? parse_i64(*stored).value_or(0) : 0;
        if (gen == std::numeric_limits<std::int64_t>::max()) {
            return unexpected(Error::invalid("folder selection generation exhausted"));
        }
        LODRA_TRY(set(c, kFolderGenerationKey, std::to_string(gen + 1)));
    }
    if (list.max_size) return set(c, kMaxSizeKey, std::to_string(*list.max_size));
    return unset(c, kMaxSizeKey);
}

Result<void> push_command(Conn& c, CommandKind kind, const std::optional<std::string>& arg) {
    if (arg) LODRA_TRY(require_utf8(*arg, "command argument"));
    LODRA_TRY(c.run("INSERT INTO commands (kind, arg) VALUES (?1, ?2)", static_cast<std::int64_t>(kind), arg));
    // Keeps the newest kKeptCommands ids and drops older ones, even if they were never taken.
    return c.run("DELETE FROM commands WHERE id <= (SELECT max(id) FROM commands) - ?1", kKeptCommands);
}

Result<std::vector<Command>> take_commands(Conn& c, std::int64_t limit) {
    std::vector<Command> out = LODRA_TRY(c.query_all<Command>(
        "SELECT id, kind, arg FROM commands ORDER BY id LIMIT ?1",
        [](const Stmt& s) -> Result<Command> {
            Command cmd;
            cmd.id = LODRA_TRY(s.int64(0));
            // Anything but a known code (a value of another type included) asks for a full sync.
            Result<std::int64_t> kind = s.int64(1);
            // The argument is read only for a known kind.
            if (kind && *kind >= 1 && *kind <= 5) {
                cmd.kind = static_cast<CommandKind>(*kind);
                cmd.arg = LODRA_TRY(s.opt_text(2));
            }
            return cmd;
        },
        limit));
    // Deletes everything up to the last id returned, so commands pushed after the read, which get
    // higher ids, stay queued for the next call.
    if (!out.empty()) LODRA_TRY(c.run("DELETE FROM commands WHERE id <= ?1", out.back().id));
    return out;
}

}  // namespace lodra::db::settings
