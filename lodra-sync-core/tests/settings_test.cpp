/*
 * Checks the settings store against a database fixture: plain keys, booleans, the separate meta
 * table, the saturating counter, exclusion lists and the command queue. Most calls run through ok
 * with a connection, and results are read back with raw SQL, so both the API results and the
 * stored rows are checked. Invalid input is expected to fail its transaction and leave the earlier
 * values in place.
 */
#include "lodra/core/db/settings.hpp"

#include "db_fixture.hpp"

#include <gtest/gtest.h>

namespace lodra::db::settings {
namespace {

class SettingsTest : public test::DbFixture {};

TEST_F(SettingsTest, KeyValueAndBooleans) {
    ok([](Conn& c) -> Result<void> {
        // get returns an optional inside a Result. An absent key is nullopt, and a second set
        // overwrites the first.
        EXPECT_EQ(*get(c, "mode"), std::nullopt);
        LODRA_TRY(set(c, "mode", "save_space"));
        LODRA_TRY(set(c, "mode", "all_local"));
        EXPECT_EQ(*get(c, "mode"), "all_local");
        LODRA_TRY(unset(c, "mode"));
        EXPECT_EQ(*get(c, "mode"), std::nullopt);

        // An absent key falls back to the given default.
        EXPECT_TRUE(*get_bool(c, "pause_battery", true));
        // A stored value overrides the default: the text "true" reads as false, while "1" reads as
        // true.
        LODRA_TRY(set(c, "paused", "true"));
        EXPECT_FALSE(*get_bool(c, "paused", true));
        LODRA_TRY(set(c, "paused", "1"));
        EXPECT_TRUE(*get_bool(c, "paused", false));

        LODRA_TRY(set_meta(c, "email", "a@b"));
        EXPECT_EQ(*meta(c, "email"), "a@b");
        EXPECT_EQ(*get(c, "email"), std::nullopt);  // separate tables
        // set refuses this value and reports failure.
        EXPECT_FALSE(set(c, "ignore", "\xff"));
        return {};
    });
    // A value stored with another type is a database error, not a silent default.
    raw().exec("INSERT INTO settings (key, value) VALUES ('n', 5)");
    auto r = db->with([](Conn& c) { return get(c, "n"); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::Kind::Database));
}

TEST_F(SettingsTest, CountersStartFromAnythingUnparsableAndSaturate) {
    struct Case { std::optional<std::string> stored; std::int64_t want; };
    // next_counter stores and returns the stored value plus one. An absent key, or text it cannot
    // parse (a double sign, a leading space, a number past the int64 maximum), starts from 1, and
    // the int64 maximum itself is kept rather than wrapped.
    const Case cases[] = {
        {std::nullopt, 1}, {"abc", 1}, {"41", 42}, {"+41", 42}, {"-5", -4}, {"+-5", 1}, {" 4", 1},
        {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 1},
    };
    for (const auto& k : cases) {
        std::int64_t got = ok([&](Conn& c) -> Result<std::int64_t> {
            // Each case either stores its text or deletes the key, so no case sees the one before
            // it.
            if (k.stored) LODRA_TRY(set_meta(c, "scan_gen", *k.stored));
            else LODRA_TRY(c.execute("DELETE FROM meta WHERE key = 'scan_gen'"));
            return next_counter(c, "scan_gen");
        });
        EXPECT_EQ(got, k.want) << k.stored.value_or("<absent>");
        // The new value is written back as decimal text.
        EXPECT_EQ(raw().text("SELECT value FROM meta WHERE key = 'scan_gen'"), std::to_string(k.want));
    }
}

TEST_F(SettingsTest, ExclusionsAreTrimmedAndRoundTrip) {
    // Patterns are trimmed, and a duplicate after trimming is dropped. Folders lose surrounding
    // blanks and slashes.
    Exclusions in{{" *.tmp ", "*.tmp", "~*"}, 4096, {"/Photos/2024/", " Music"}};
    ok([&](Conn& c) { return set_exclusions(c, in); });
    Exclusions out = ok([](Conn& c) { return exclusions(c); });
    EXPECT_EQ(out, (Exclusions{{"*.tmp", "~*"}, 4096, {"Photos/2024", "Music"}}));
    // The first save that sets folders puts folder_generation at 1.
    EXPECT_EQ(raw().text("SELECT value FROM settings WHERE key = 'exclusions.folder_generation'"), "1");

    // No patterns, no size limit and no folders read back as a default Exclusions.
    ok([&](Conn& c) { return set_exclusions(c, Exclusions{{}, std::nullopt, {}}); });
    out = ok([](Conn& c) { return exclusions(c); });
    EXPECT_EQ(out, Exclusions{});
    // A max_size written by hand as '+12' still parses, to 12.
    raw().exec("INSERT INTO settings (key, value) VALUES ('exclusions.max_size', '+12')");
    EXPECT_EQ(ok([](Conn& c) { return exclusions(c); }).max_size, 12u);
}

TEST_F(SettingsTest, FolderGenerationMovesOnlyWithFolders) {
    auto gen = [&] { return raw().text("SELECT value FROM settings WHERE key = 'exclusions.folder_generation'"); };
    auto put = [&](Exclusions e) { ok([&](Conn& c) { return set_exclusions(c, e); }); };
    put({{}, std::nullopt, {"A", "B"}});
    EXPECT_EQ(gen(), "1");
    put({{"*.o"}, 10, {"/A/", "B"}});  // same folders after trimming, other patterns and limit
    EXPECT_EQ(gen(), "1");
    // An added folder moves the generation.
    put({{"*.o"}, 10, {"A", "B", "C"}});
    EXPECT_EQ(gen(), "2");
    put({{"*.o"}, 10, {"B", "A", "C"}});  // order counts
    EXPECT_EQ(gen(), "3");

    // At the int64 maximum the generation cannot grow, so a folder change fails with this error
    // and the folders saved earlier stay in place.
    raw().exec("UPDATE settings SET value = '9223372036854775807' WHERE key = 'exclusions.folder_generation'");
    auto r = db->tx([](Conn& c) { return set_exclusions(c, {{}, std::nullopt, {"Z"}}); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid input: folder selection generation exhausted");
    EXPECT_EQ(ok([](Conn& c) { return exclusions(c); }).folders, (std::vector<std::string>{"B", "A", "C"}));
}

TEST_F(SettingsTest, InvalidExclusionsChangeNothing) {
    ok([](Conn& c) { return set_exclusions(c, {{"keep"}, 1, {"Keep"}}); });
    struct Case { Exclusions list; std::string message; };
    const std::string too_long(1025, 'a');
    // The 1024-entry limit counts patterns and folders together, so 1000 + 25 fails. Each entry
    // must be 1 to 1024 bytes after trimming, so blanks alone or " / " count as empty.
    const Case cases[] = {
        {{std::vector<std::string>(1025, "p"), std::nullopt, {}}, "at most 1024 exclusion entries"},
        {{std::vector<std::string>(1000, "p"), std::nullopt, std::vector<std::string>(25, "f")},
         "at most 1024 exclusion entries"},
        {{{"ok", " \t "}, std::nullopt, {}}, "exclusion entries must be 1..=1024 bytes"},
        {{{too_long}, std::nullopt, {}}, "exclusion entries must be 1..=1024 bytes"},
        {{{}, std::nullopt, {" / "}}, "exclusion entries must be 1..=1024 bytes"},
        {{{"\xff"}, std::nullopt, {}}, "exclusion entry is not valid UTF-8"},
    };
    for (const auto& k : cases) {
        auto r = db->tx([&](Conn& c) { return set_exclusions(c, k.list); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "invalid input: " + k.message);
        // Each failed save must leave the list saved first untouched.
        EXPECT_EQ(ok([](Conn& c) { return exclusions(c); }), (Exclusions{{"keep"}, 1, {"Keep"}}));
    }
    // 1024 bytes of text around blanks is still accepted.
    const std::string max(1024, 'a');
    ok([&](Conn& c) { return set_exclusions(c, {{max}, std::nullopt, {}}); });
}

TEST_F(SettingsTest, CommandsKeepTheNewest1024AndComeOutInOrder) {
    ok([](Conn& c) -> Result<void> {
        // 1030 pushes into a queue that keeps 1024 drop the six oldest, so "7" is the first left.
        for (int i = 1; i <= 1030; ++i) LODRA_TRY(push_command(c, CommandKind::Hydrate, std::to_string(i)));
        return {};
    });
    EXPECT_EQ(raw().integer("SELECT count(*) FROM commands"), 1024);
    // take_commands removes what it returns: 256 commands from "7" to "262", leaving 768 starting
    // at "263".
    auto first = ok([](Conn& c) { return take_commands(c, 256); });
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first.front().arg, "7");
    EXPECT_EQ(first.back().arg, "262");
    EXPECT_EQ(first.front().kind, CommandKind::Hydrate);
    EXPECT_EQ(raw().integer("SELECT count(*) FROM commands"), 768);
    // Adding 0 makes SQLite compare the text args as numbers.
    EXPECT_EQ(raw().integer("SELECT min(arg + 0) FROM commands"), 263);
}

TEST_F(SettingsTest, UnknownCommandKindsBecomeFullSync) {
    // Kinds 7 and 'two' are not known, so they come back as FullSync with no argument. Kind 4
    // reads as LocalChange with its arg kept, and ids follow insertion order.
    raw().exec("INSERT INTO commands (kind, arg) VALUES (7, 'x'), ('two', 'y'), (4, 'a/b')");
    auto cmds = ok([](Conn& c) { return take_commands(c, 256); });
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], (Command{1, CommandKind::FullSync, std::nullopt}));
    EXPECT_EQ(cmds[1], (Command{2, CommandKind::FullSync, std::nullopt}));
    EXPECT_EQ(cmds[2], (Command{3, CommandKind::LocalChange, "a/b"}));
    // Taking also deletes, so a second take is empty and the table is left empty.
    EXPECT_TRUE(ok([](Conn& c) { return take_commands(c, 256); }).empty());
    EXPECT_EQ(raw().integer("SELECT count(*) FROM commands"), 0);

    // A LocalChange argument the code rejects fails with an Invalid error.
    auto bad = db->tx([](Conn& c) { return push_command(c, CommandKind::LocalChange, std::string("a\xff")); });
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(Error::Kind::Invalid));
}

TEST_F(SettingsTest, ObserverCommandsReachTheEngine) {
    // A second Db opened on the same file acts as the other writer.
    auto observer = Db::open(dir / "state.db", true);
    ASSERT_TRUE(observer);
    // data_version is read before the other connection commits and must differ afterwards.
    auto seen = db->data_version();
    ASSERT_TRUE(seen);
    ASSERT_TRUE((*observer)->tx([](Conn& c) -> Result<void> {
        LODRA_TRY(set(c, "paused", "1"));
        return push_command(c, CommandKind::Reload, std::nullopt);
    }));
    EXPECT_NE(*db->data_version(), *seen);
    // Both the command and the setting written in that one transaction are visible to this side.
    auto cmds = ok([](Conn& c) { return take_commands(c, 256); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, CommandKind::Reload);
    EXPECT_TRUE(ok([](Conn& c) { return get_bool(c, "paused", false); }));
}

}  // namespace
}  // namespace lodra::db::settings
