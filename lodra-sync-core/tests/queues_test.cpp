/*
 * Exercises the upload and download queues, the conflict log and the queue counters against a
 * fixture database. Re-enqueuing an item's upload or download resets the existing job under a new
 * idempotency key or generation, so calls made with the old job change nothing. Download
 * generations come from a counter in meta seeded from the queue. Tests call the queue functions
 * through QueuesTest helpers and inspect or damage stored columns with raw SQL; the last test
 * checks the query plans of the hot statements.
 */
#include "lodra/core/db/queues.hpp"

#include "db/queues_sql.hpp"
#include "db_fixture.hpp"
#include "lodra/core/db/items.hpp"
#include "lodra/core/db/spaces.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace lodra::db::queues {
namespace {

using test::uuid_of;

// Space id for jobs and items unless a test passes another.
const Uuid kSpace = uuid_of(0xAA);
// Default clock: jobs scheduled after it are not yet due.
const Timestamp kNow(1'000'000);

class QueuesTest : public test::DbFixture {
protected:
    // Returns the next due upload whose queue id is greater than after; starting at 0 gives the
    // first due job.
    std::optional<UploadJob> next_up(std::int64_t after = 0, Timestamp now = kNow) {
        return ok([&](Conn& c) { return next_upload(c, now, after); });
    }
    // Returns the next download due at now.
    std::optional<DownloadJob> next_down(Timestamp now = kNow) {
        return ok([&](Conn& c) { return next_download(c, now); });
    }
    // Enqueues an upload with no node id.
    void up(std::int64_t item, UploadOp op, const Uuid& space = kSpace) {
        ok([&](Conn& c) { return enqueue_upload(c, ItemId(item), op, space, std::nullopt); });
    }
    void down(std::int64_t item, std::uint8_t priority) {
        ok([&](Conn& c) { return enqueue_download(c, ItemId(item), priority); });
    }
    // Inserts a file whose server size feeds the download byte counts.
    ItemId add_item(std::optional<ItemId> parent, const std::string& name, std::int64_t size = 0) {
        return ok([&](Conn& c) {
            items::NewItem n;
            n.space_id = kSpace;
            n.parent_id = parent;
            n.name = name;
            n.kind = ItemKind::File;
            n.size = size;
            return items::insert(c, n);
        });
    }
    std::int64_t one(const std::string& sql) { return raw().integer(sql); }
};

TEST_F(QueuesTest, ReEnqueueResetsTheJobUnderANewKeySoAStaleRunChangesNothing) {
    // The first request carries node id uuid_of(1).
    ok([](Conn& c) { return enqueue_upload(c, ItemId(7), UploadOp::Content, kSpace, uuid_of(1)); });
    UploadJob first = *next_up();
    ok([&](Conn& c) { return fail_upload(c, first, "boom", Timestamp(500)); });
    // The failure is visible to the runner that took the job.
    EXPECT_EQ(one("SELECT attempts FROM queue_upload"), 1);

    // Same item and op again: the row is reset in place rather than a second row being added.
    ok([](Conn& c) { return enqueue_upload(c, ItemId(7), UploadOp::Content, kSpace, std::nullopt); });
    UploadJob second = *next_up();
    EXPECT_EQ(one("SELECT count(*) FROM queue_upload"), 1);
    EXPECT_EQ(second.id, first.id);
    // The new idempotency key is what makes every later call with first miss.
    EXPECT_NE(second.idem_key, first.idem_key);
    EXPECT_EQ(second.attempts, 0u);
    EXPECT_EQ(second.node_id, uuid_of(1)) << "no node id given keeps the stored one";
    // coalesce makes a NULL last_error comparable as text.
    EXPECT_EQ(raw().text("SELECT coalesce(last_error, 'null') FROM queue_upload"), "null");

    // Every completion of the outdated run misses.
    ok([&](Conn& c) -> Result<void> {
        EXPECT_FALSE(*is_current(c, first));
        EXPECT_TRUE(*is_current(c, second));
        LODRA_TRY(finish_upload(c, first));
        LODRA_TRY(fail_upload(c, first, "late", Timestamp(9'000'000)));
        // Had the defer applied, 9'000'000 is past kNow and would hide the job from next_up.
        return defer_upload(c, first, Timestamp(9'000'000));
    });
    EXPECT_EQ(next_up(), second);

    // A node id given on re-enqueue replaces the stored one.
    ok([](Conn& c) { return enqueue_upload(c, ItemId(7), UploadOp::Content, kSpace, uuid_of(2)); });
    EXPECT_EQ(next_up()->node_id, uuid_of(2));
    // Finishing with the current job removes its row.
    ok([&](Conn& c) { return finish_upload(c, **next_upload(c, kNow, 0)); });
    EXPECT_EQ(one("SELECT count(*) FROM queue_upload"), 0);
}

// Item 3 moves from A and then from B: the job keeps A, the path before the first move, and a
// plain Move enqueue leaves it. A previous path that is not valid UTF-8 is refused.
TEST_F(QueuesTest, MovesKeepTheFirstPreviousPath) {
    ok([](Conn& c) -> Result<void> {
        LODRA_TRY(enqueue_move(c, ItemId(3), kSpace, std::nullopt, "A"));
        LODRA_TRY(enqueue_move(c, ItemId(3), kSpace, std::nullopt, "B"));
        return enqueue_upload(c, ItemId(3), UploadOp::Move, kSpace, std::nullopt);
    });
    UploadJob job = *next_up();
    EXPECT_EQ(job.op, UploadOp::Move);
    EXPECT_EQ(job.previous_path, "A");
    EXPECT_FALSE(db->tx([](Conn& c) { return enqueue_move(c, ItemId(4), kSpace, std::nullopt, "bad\xff"); }));
}

TEST_F(QueuesTest, NextUploadWalksDueJobsInIdOrderAndSkipsQuotaBlockedContent) {
    const Uuid blocked = uuid_of(0xB0);
    const Uuid open = uuid_of(0xC0);
    ok([&](Conn& c) -> Result<void> {
        // Space blocked gets quota_blocked set; open does not.
        for (const Uuid& id : {blocked, open}) {
            spaces::SpaceRow s;
            s.id = id;
            s.name = "s";
            s.root_node_id = id;
            s.local_dir = "s";
            LODRA_TRY(spaces::insert(c, s));
        }
        return spaces::set_quota_blocked(c, blocked, true);
    });
    // Items 1 to 4 cover four ops in the blocked space, 5 and 6 are content jobs elsewhere, and 7
    // is due only at 2'000'000.
    up(1, UploadOp::Content, blocked);
    up(2, UploadOp::Mkdir, blocked);
    up(3, UploadOp::Move, blocked);
    up(4, UploadOp::Delete, blocked);
    up(5, UploadOp::Content, open);
    up(6, UploadOp::Content, uuid_of(0xD0));  // no space row: not blocked
    ok([](Conn& c) {
        return enqueue_upload_at(c, ItemId(7), UploadOp::Content, kSpace, std::nullopt, Timestamp(2'000'000));
    });

    std::vector<std::int64_t> seen;
    for (auto job = next_up(); job; job = next_up(job->id)) seen.push_back(job->item_id.value);
    // In the blocked space the Content and Mkdir jobs of items 1 and 2 are skipped while Move and
    // Delete run; item 7 is not due yet.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 4, 5, 6}));
    // At 2'000'000 item 7 is due, but the walk still starts at the lowest id.
    EXPECT_EQ(next_up(0, Timestamp(2'000'000))->item_id, ItemId(3));

    // The after id never lets an earlier job back in.
    std::int64_t fifth = one("SELECT id FROM queue_upload WHERE item_id = 5");
    // With after set to item 5's job id, the walk resumes at item 6.
    EXPECT_EQ(next_up(fifth)->item_id, ItemId(6));

    ok([&](Conn& c) { return spaces::set_quota_blocked(c, blocked, false); });
    // Once unblocked, item 1's content job leads again.
    EXPECT_EQ(next_up()->item_id, ItemId(1));

    ok([](Conn& c) -> Result<void> {
        LODRA_TRY(cancel_uploads(c, ItemId(1), UploadOp::Mkdir));  // nothing of that op
        EXPECT_TRUE(*has_upload(c, ItemId(1), UploadOp::Content));
        // nullopt cancels every op of the item.
        LODRA_TRY(cancel_uploads(c, ItemId(1), std::nullopt));
        EXPECT_FALSE(*has_upload(c, ItemId(1), UploadOp::Content));
        // Removes kSpace's jobs, which is only item 7's.
        return cancel_space_uploads(c, kSpace);
    });
    // Seven jobs minus those of items 1 and 7 leaves five.
    EXPECT_EQ(one("SELECT count(*) FROM queue_upload"), 5);
}

TEST_F(QueuesTest, FailureMessagesAreCutOnACharacterBoundary) {
    // Byte 512 is the second byte of "é": the stored text stops before the character.
    std::string message = std::string(511, 'x') + "\xC3\xA9" + std::string(87, 'y');
    // 511 + 2 + 87 = 600 bytes.
    ASSERT_EQ(message.size(), 600u);
    up(1, UploadOp::Content);
    ok([&](Conn& c) { return fail_upload(c, **next_upload(c, kNow, 0), message, kNow); });
    // All 511 x remain, and neither byte of é does.
    EXPECT_EQ(raw().text("SELECT last_error FROM queue_upload"), std::string(511, 'x'));

    // Ill-formed bytes from a peer are stored as text that can be read back.
    down(2, kPolicyPriority);
    ok([&](Conn& c) { return fail_download(c, **next_download(c, kNow), "bad \xFF", kNow); });
    // 0xFF is replaced by U+FFFD, stored as the bytes EF BF BD.
    EXPECT_EQ(raw().text("SELECT last_error FROM queue_download"), "bad \xEF\xBF\xBD");
}

// last_error stays empty until some job has failed five times, then reports that job's message. An
// upload at five failures wins over a download with more.
TEST_F(QueuesTest, LastErrorSurfacesAfterFiveFailuresUploadsFirst) {
    up(1, UploadOp::Content);
    down(2, kPolicyPriority);
    auto fail_both = [&](int times) {
        for (int i = 0; i < times; ++i) {
            ok([&](Conn& c) -> Result<void> {
                // Failure time 0 keeps both jobs due for the next round.
                LODRA_TRY(fail_download(c, **next_download(c, kNow), "down", Timestamp(0)));
                return fail_upload(c, **next_upload(c, kNow, 0), "up", Timestamp(0));
            });
        }
    };
    // Four failures each: nothing surfaces.
    fail_both(4);
    EXPECT_EQ(ok([](Conn& c) { return last_error(c); }), std::nullopt);
    // The download's fifth failure surfaces its message.
    ok([&](Conn& c) { return fail_download(c, **next_download(c, kNow), "down", Timestamp(0)); });
    EXPECT_EQ(ok([](Conn& c) { return last_error(c); }), "down");
    // The upload reaches five and the download six; the upload's message wins.
    fail_both(1);
    EXPECT_EQ(ok([](Conn& c) { return last_error(c); }), "up");
}

// Re-requesting a download keeps the more urgent priority, takes the next generation, resets
// attempts and makes the job due again; calls made with the old generation change nothing.
TEST_F(QueuesTest, DownloadReRequestKeepsTheUrgentPriorityAndMovesToANewGeneration) {
    down(5, kUserPriority);
    DownloadJob first = *next_down();
    // Retry at 9'000'000 is after kNow, so nothing is due.
    ok([&](Conn& c) { return fail_download(c, first, "x", Timestamp(9'000'000)); });
    EXPECT_EQ(next_down(), std::nullopt);

    down(5, kPolicyPriority);
    DownloadJob second = *next_down();
    EXPECT_EQ(second.priority, kUserPriority);
    EXPECT_EQ(second.gen, first.gen + 1);
    EXPECT_EQ(second.attempts, 0u);

    ok([&](Conn& c) -> Result<void> {
        EXPECT_FALSE(*download_current(c, first.item_id, first.gen));
        EXPECT_TRUE(*download_current(c, second.item_id, second.gen));
        LODRA_TRY(fail_download(c, first, "late", Timestamp(9'000'000)));
        LODRA_TRY(defer_download(c, first, Timestamp(9'000'000)));
        // finish_download_gen reports false for the stale generation and leaves the row.
        EXPECT_FALSE(*finish_download_gen(c, first.item_id, first.gen));
        return {};
    });
    EXPECT_EQ(next_down(), second) << "the outdated run left the newer request alone";

    ok([&](Conn& c) -> Result<void> {
        // Deferred to 5'000'000, the job is not due at kNow until retry_all_now makes it due
        // again.
        LODRA_TRY(defer_download(c, second, Timestamp(5'000'000)));
        EXPECT_FALSE(*any_due(c, kNow));
        LODRA_TRY(retry_all_now(c));
        EXPECT_TRUE(*any_due(c, kNow));
        // Finishing with the current generation returns true and removes the job.
        EXPECT_TRUE(*finish_download_gen(c, second.item_id, second.gen));
        EXPECT_FALSE(*has_download(c, second.item_id));
        return {};
    });
}

TEST_F(QueuesTest, DownloadsRunByPriorityThenItemAndStagedOnesOnRequest) {
    down(9, kPolicyPriority);
    down(8, kUserPriority);
    down(3, kPolicyPriority);
    down(4, kUserPriority);
    // User-priority jobs precede policy ones, and within a priority the lower item id comes first:
    // 4 before 8.
    EXPECT_EQ(next_down()->item_id, ItemId(4));
    // Staged rows exist for 8 and 9, but only the user-priority staged job is picked: 8.
    raw().exec("INSERT INTO staged (item_id, file, size, mtime) VALUES (8, 'f', 1, 1), (9, 'g', 1, 1)");
    DownloadJob staged = *ok([](Conn& c) { return next_staged_download(c, kNow); });
    EXPECT_EQ(staged.item_id, ItemId(8));
    EXPECT_EQ(staged.priority, kUserPriority);
    ok([](Conn& c) -> Result<void> {
        LODRA_TRY(finish_download(c, ItemId(4)));
        LODRA_TRY(finish_download(c, ItemId(8)));
        return {};
    });
    // With the user jobs finished, policy item 3 precedes 9.
    EXPECT_EQ(next_down()->item_id, ItemId(3));
    EXPECT_EQ(ok([](Conn& c) { return next_staged_download(c, kNow); }), std::nullopt) << "9 is policy only";
}

TEST_F(QueuesTest, GenerationIsSeededFromTheQueueAndNeverMovesBack) {
    // With no counter row, the first enqueue seeds from the highest gen in the queue: 17 + 1 = 18,
    // used for the new job and stored in meta.
    raw().exec("INSERT INTO queue_download (item_id, priority, gen) VALUES (1, 1, 17), (2, 1, 4)");
    down(3, kPolicyPriority);
    EXPECT_EQ(one("SELECT value FROM meta WHERE key = 'download_request_generation'"), 18);
    EXPECT_EQ(one("SELECT gen FROM queue_download WHERE item_id = 3"), 18);

    raw().exec("UPDATE queue_download SET gen = 30 WHERE item_id = 1");
    // Re-initializing takes the queue's higher 30 over the stored 18.
    EXPECT_EQ(ok([](Conn& c) { return initialize_download_generation(c); }), 30);
    raw().exec("UPDATE queue_download SET gen = 2 WHERE item_id = 1");
    // Lowering the queue to 2 leaves the counter at 30.
    EXPECT_EQ(ok([](Conn& c) { return initialize_download_generation(c); }), 30);
}

TEST_F(QueuesTest, CorruptOrExhaustedGenerationQueuesNothing) {
    // Each value is unusable as a counter: text, negative, already at the int64 maximum,
    // fractional or NULL. enqueue_download fails with no_rows(), initialize_download_generation
    // fails, and no job is written.
    for (const char* value : {"'12'", "-1", "9223372036854775807", "1.5", "NULL"}) {
        raw().exec(std::string("INSERT OR REPLACE INTO meta (key, value) VALUES ('download_request_generation', ") +
                   value + ")");
        auto r = db->with([](Conn& c) { return enqueue_download(c, ItemId(1), kUserPriority); });
        ASSERT_FALSE(r) << value;
        EXPECT_EQ(r.error(), no_rows()) << value;
        EXPECT_FALSE(db->with([](Conn& c) { return initialize_download_generation(c); })) << value;
        EXPECT_EQ(one("SELECT count(*) FROM queue_download"), 0) << value;
    }
    // A seeding value at the end of the range is not written either.
    raw().exec("DELETE FROM meta WHERE key = 'download_request_generation'");
    // Seeding from a queue gen at the int64 maximum leaves no next value, so the enqueue fails and
    // no counter row appears.
    raw().exec("INSERT INTO queue_download (item_id, priority, gen) VALUES (1, 1, 9223372036854775807)");
    EXPECT_FALSE(db->with([](Conn& c) { return enqueue_download(c, ItemId(2), kUserPriority); }));
    EXPECT_EQ(one("SELECT count(*) FROM meta WHERE key = 'download_request_generation'"), 0);
}

TEST_F(QueuesTest, EnqueueDownloadJoinsTheCallersTransaction) {
    // Autocommit: its own transaction, committed.
    ASSERT_TRUE(db->with([](Conn& c) { return enqueue_download(c, ItemId(1), kUserPriority); }));
    EXPECT_EQ(one("SELECT count(*) FROM queue_download"), 1);
    // Inside a transaction that fails later: the job and the counter go with it.
    auto r = db->tx([](Conn& c) -> Result<void> {
        LODRA_TRY(enqueue_download(c, ItemId(2), kUserPriority));
        // The later failure rolls back the job and the counter bump together.
        return unexpected(Error::invalid("later step"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(one("SELECT count(*) FROM queue_download"), 1);
    // Counter 1 comes from the first, committed enqueue.
    EXPECT_EQ(one("SELECT value FROM meta WHERE key = 'download_request_generation'"), 1);
}

TEST_F(QueuesTest, DamagedRowsFailOrReadAsDocumented) {
    // Out-of-range numbers are read as fixed values: attempts above the uint32 range or negative
    // read as the uint32 maximum, and priority 300 reads as kPolicyPriority. Damaged upload
    // columns instead fail next_upload with a Database error.
    up(1, UploadOp::Content);
    down(2, kPolicyPriority);
    raw().exec("UPDATE queue_upload SET attempts = 5000000000");
    raw().exec("UPDATE queue_download SET attempts = -1, priority = 300");
    EXPECT_EQ(next_up()->attempts, std::numeric_limits<std::uint32_t>::max());
    DownloadJob d = *next_down();
    EXPECT_EQ(d.attempts, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(d.priority, kPolicyPriority);

    for (const char* set : {"op = 5", "op = 0", "idem_key = x'00'", "space_id = 'text'", "node_id = x'01'"}) {
        up(3, UploadOp::Delete);
        raw().exec(std::string("UPDATE queue_upload SET ") + set + " WHERE item_id = 3");
        // Starting after item 1's job makes the damaged item-3 job the first candidate.
        std::int64_t after = one("SELECT id FROM queue_upload WHERE item_id = 1");
        auto r = db->with([&](Conn& c) { return next_upload(c, kNow, after); });
        ASSERT_FALSE(r) << set;
        EXPECT_TRUE(r.error().is(Error::Kind::Database)) << set;
        // Removes the damaged job so each pass starts with one bad row.
        raw().exec("DELETE FROM queue_upload WHERE item_id = 3");
    }
}

// uploads_pending counts every job, including one not yet due and one whose item is gone. Upload
// bytes come only from a's Content job, at its local size 1000. Download bytes use server sizes,
// 300 + 40, though a's local size is 1000, and the missing item 97 adds nothing.
TEST_F(QueuesTest, CountsSumSizesOfExistingItems) {
    ItemId a = add_item(std::nullopt, "a", 300);
    ItemId b = add_item(std::nullopt, "b", 40);
    ok([&](Conn& c) -> Result<void> {
        LODRA_TRY(items::set_local_stat(c, a, std::nullopt, 1000, std::nullopt));
        LODRA_TRY(enqueue_upload(c, a, UploadOp::Content, kSpace, std::nullopt));
        LODRA_TRY(enqueue_upload(c, a, UploadOp::Move, kSpace, std::nullopt));  // no bytes
        LODRA_TRY(enqueue_upload(c, b, UploadOp::Content, kSpace, std::nullopt));  // local_size NULL
        LODRA_TRY(enqueue_upload(c, ItemId(99), UploadOp::Delete, kSpace, uuid_of(1)));  // row gone
        LODRA_TRY(enqueue_upload_at(c, ItemId(98), UploadOp::Content, kSpace, std::nullopt, Timestamp(7'000'000)));
        LODRA_TRY(enqueue_download(c, a, kUserPriority));
        LODRA_TRY(enqueue_download(c, b, kUserPriority));
        LODRA_TRY(enqueue_download(c, ItemId(97), kUserPriority));
        // Defers the next due download to 3'000'000, which gives next_due its first value.
        LODRA_TRY(defer_download(c, **next_download(c, kNow), Timestamp(3'000'000)));
        LODRA_TRY(add_conflict(c, a, ConflictKind::editEdit, "a", "a (copy)", kNow));
        // b's conflict id is kept so it can be resolved, leaving one conflict.
        std::int64_t gone = LODRA_TRY(add_conflict(c, b, ConflictKind::readOnly, "b", "b (copy)", kNow));
        return resolve_conflict(c, gone);
    });
    QueueCounts want;
    want.uploads_pending = 5;
    want.upload_bytes_pending = 1000;
    want.downloads_pending = 3;
    want.download_bytes_pending = 340;
    want.conflicts = 1;
    // next_due is the earliest wait strictly after now: 3'000'000 at kNow, then 7'000'000 for item
    // 98's upload, then none.
    want.next_due = Timestamp(3'000'000);
    EXPECT_EQ(ok([](Conn& c) { return counts(c, kNow); }), want);
    want.next_due = Timestamp(7'000'000);
    EXPECT_EQ(ok([](Conn& c) { return counts(c, Timestamp(3'000'000)); }), want);
    want.next_due = std::nullopt;
    EXPECT_EQ(ok([](Conn& c) { return counts(c, Timestamp(7'000'000)); }), want);
}

TEST_F(QueuesTest, ConflictTableKeepsTheNewestThousand) {
    // 1001 inserts leave 1000 rows: the oldest is dropped, so the lowest id is last - 999, and the
    // listing runs newest first.
    std::int64_t last = ok([](Conn& c) -> Result<std::int64_t> {
        std::int64_t id = 0;
        for (int i = 0; i < 1001; ++i) {
            id = LODRA_TRY(add_conflict(c, std::nullopt, ConflictKind::deleteEdit, "o" + std::to_string(i),
                                        "c" + std::to_string(i), Timestamp(i)));
        }
        return id;
    });
    EXPECT_EQ(one("SELECT count(*) FROM conflicts"), 1000);
    EXPECT_EQ(one("SELECT min(id) FROM conflicts"), last - 999);
    auto listed = ok([](Conn& c) { return conflicts(c, 2); });
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, last);
    EXPECT_EQ(listed[0].original_path, "o1000");
    EXPECT_EQ(listed[0].kind, ConflictKind::deleteEdit);
}

TEST_F(QueuesTest, ConflictsShowCurrentPathsAndAdoptAnUnambiguousCopy) {
    // An original linked to an item shows its current path. The copy is linked only when exactly
    // one item has the copy's file name, and until then the stored path is shown and no link is
    // written.
    ItemId dir = add_item(std::nullopt, "Docs");
    ItemId original = add_item(dir, "report.txt");
    ItemId copy = add_item(dir, "report (conflict).txt");
    ItemId twin = add_item(std::nullopt, "report (conflict).txt");
    // A creation time past Timestamp::max_micros is listed as Timestamp::MAX.
    std::int64_t id = ok([&](Conn& c) {
        return add_conflict(c, original, ConflictKind::editEdit, "old/report.txt", "old/report (conflict).txt",
                            Timestamp(Timestamp::max_micros + 5));
    });

    auto listed = ok([](Conn& c) { return conflicts(c, 10); });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].original_path, "Docs/report.txt");
    EXPECT_EQ(listed[0].copy_path, "old/report (conflict).txt") << "two items share the name";
    EXPECT_EQ(listed[0].created_at, Timestamp::MAX);
    EXPECT_EQ(one("SELECT count(*) FROM conflicts WHERE copy_item_id IS NOT NULL"), 0);

    // With twin gone the copy is unambiguous: the listing shows its path and stores copy_item_id.
    ok([&](Conn& c) { return items::delete_subtree(c, twin); });
    listed = ok([](Conn& c) { return conflicts(c, 10); });
    EXPECT_EQ(listed[0].copy_path, "Docs/report (conflict).txt");
    EXPECT_EQ(one("SELECT copy_item_id FROM conflicts"), copy.value);

    // Once linked, the copy follows its item; a vanished original keeps the stored path.
    ok([&](Conn& c) -> Result<void> {
        LODRA_TRY(items::set_location(c, copy, std::nullopt, "moved.txt"));
        LODRA_TRY(items::delete_subtree(c, original));
        return {};
    });
    listed = ok([](Conn& c) { return conflicts(c, 10); });
    EXPECT_EQ(listed[0].copy_path, "moved.txt");
    EXPECT_EQ(listed[0].original_path, "old/report.txt");

    ok([&](Conn& c) { return resolve_conflict(c, id); });
    EXPECT_TRUE(ok([](Conn& c) { return conflicts(c, 10); }).empty());
}

TEST_F(QueuesTest, ConflictPathsAreStoredAsTextAndDamagedKindsFail) {
    // A path that is not valid UTF-8 is stored with U+FFFD, and a trailing slash is kept; a kind
    // outside the enum fails the listing.
    ok([](Conn& c) {
        return add_conflict(c, std::nullopt, ConflictKind::readOnly, std::filesystem::path("a\xFF"), "b/", kNow);
    });
    auto listed = ok([](Conn& c) { return conflicts(c, 10); });
    EXPECT_EQ(listed[0].original_path, "a\xEF\xBF\xBD");
    EXPECT_EQ(listed[0].copy_path, "b/");
    raw().exec("UPDATE conflicts SET kind = 3");
    EXPECT_FALSE(db->with([](Conn& c) { return conflicts(c, 10); }));
}

// An observer of a file at schema 9 (before conflicts.copy_item_id) still lists conflicts
// and shows an unambiguous copy's current path, without a column to store the link in.
TEST(QueuesOldSchemaTest, ObserverListsConflictsBeforeCopyLinksExist) {
    test::TempDir dir;
    // A schema 9 file where Docs holds a.txt and its copy, with a conflict whose stored paths are
    // under old.
    test::make_at_version(dir / "state.db", 9);
    {
        test::RawDb raw(dir / "state.db");
        raw.exec("INSERT INTO items (id, space_id, parent_id, name, kind) VALUES "
                 "(1, zeroblob(16), NULL, 'Docs', 0), (2, zeroblob(16), 1, 'a (conflict).txt', 1), "
                 "(3, zeroblob(16), 1, 'a.txt', 1)");
        raw.exec("INSERT INTO conflicts (item_id, kind, original_path, copy_path, created_at) VALUES "
                 "(3, 0, 'old/a.txt', 'old/a (conflict).txt', 5)");
    }
    auto db = Db::open(dir / "state.db", true);
    ASSERT_TRUE(db);
    auto listed = (*db)->with([](Conn& c) { return conflicts(c, 10); });
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].original_path, "Docs/a.txt");
    EXPECT_EQ((*listed)[0].copy_path, "Docs/a (conflict).txt");
    // Listing leaves the file at version 9: the copy is matched for display without migrating the
    // file.
    EXPECT_EQ(test::RawDb(dir / "state.db").integer("PRAGMA user_version"), 9);
}

// The hot reads must not scan `items`: they are served by keys and the queue indexes.
TEST_F(QueuesTest, HotReadsUseKeysNotScansOfItems) {
    // Covers the upload, download and staged-download selections plus each counts statement.
    std::vector<std::string_view> statements = {sql::kNextUpload, sql::kNextDownload, sql::kNextStagedDownload};
    statements.insert(statements.end(), sql::kCounts.begin(), sql::kCounts.end());
    test::RawDb r = raw();
    for (std::string_view s : statements) {
        std::string plan;
        sqlite3_stmt* st = nullptr;
        std::string q = "EXPLAIN QUERY PLAN " + std::string(s);
        ASSERT_EQ(sqlite3_prepare_v2(r.raw(), q.c_str(), -1, &st, nullptr), SQLITE_OK) << s;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // Column 3 of SQLite's EXPLAIN QUERY PLAN output is the detail text.
            std::string_view detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
            // "SCAN i" (items under its alias) or "SCAN items", possibly "... USING INDEX"
            bool scans_items = detail == "SCAN i" || detail.starts_with("SCAN i ") || detail.starts_with("SCAN items");
            EXPECT_FALSE(scans_items) << s;
            plan.append(detail).append("; ");
        }
        sqlite3_finalize(st);
        // The download pick must name the queue_download_order index in its plan.
        if (s == sql::kNextDownload) {
            EXPECT_NE(plan.find("queue_download_order"), std::string::npos) << plan;
        }
    }
}

}  // namespace
}  // namespace lodra::db::queues
