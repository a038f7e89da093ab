/*
 * Records create requests by `request_id`, each with a fingerprint of its parameters and the item
 * it made, so a repeated request can be answered from the record. `lookup` sorts an id into no
 * record, created, deleted, or a clash. `insert` claims an id that is either new or whose item is
 * gone.
 */
#include "lodra/core/db/local_creates.hpp"

#include "lodra/common/unicode.hpp"

namespace lodra::db::local_creates {

Result<void> validate_key(std::string_view request_id) {
    // Example: an empty id, one longer than `kMaxKeyBytes`, one with an embedded NUL, or one with
    // bad UTF-8 is refused.
    if (request_id.empty() || request_id.size() > kMaxKeyBytes || request_id.find('\0') != std::string_view::npos ||
        !unicode::is_valid_utf8(request_id)) {
        return unexpected(Error::invalid("request_id must contain 1..256 UTF-8 bytes without NUL"));
    }
    return {};
}

Result<Lookup> lookup(Conn& c, std::string_view request_id, const Fingerprint& fingerprint) {
    struct Row {
        bool same;
        std::optional<ItemId> item;
    };
    // The fingerprint comparison happens in SQL, as the first column. `lookup` does not validate
    // the key itself.
    std::optional<Row> row = LODRA_TRY(c.query_one<Row>(
        "SELECT fingerprint = ?2, item_id FROM local_creates WHERE request_id = ?1",
        [](const Stmt& s) -> Result<Row> {
            bool same = LODRA_TRY(s.int64(0)) != 0;
            std::optional<ItemId> item = LODRA_TRY(s.opt_item_id(1));
            return Row{same, item};
        },
        request_id, Blob(fingerprint)));
    Lookup out;
    if (!row) return out;
    if (row->same) {
        // With the same fingerprint, a record whose item is gone answers Deleted.
        out.outcome = row->item ? Lookup::Outcome::Created : Lookup::Outcome::Deleted;
        if (row->item) out.item_id = *row->item;
        return out;
    }
    // A different fingerprint is a clash only while the old item still exists.
    if (row->item) return unexpected(Error::invalid("request_id was already used for different create parameters"));
    return out;  // the id was freed when its item went away
}

Result<void> insert(Conn& c, std::string_view request_id, const Fingerprint& fingerprint, ItemId item) {
    LODRA_TRY(validate_key(request_id));
    // The WHERE on the upsert lets the update touch only a record whose item is gone. A record
    // with a live item changes no row, so `n` is 0 and the call fails.
    std::int64_t n = LODRA_TRY(c.execute(
        "INSERT INTO local_creates(request_id, fingerprint, item_id) VALUES (?1, ?2, ?3) ON CONFLICT(request_id) DO "
        "UPDATE SET fingerprint=excluded.fingerprint, item_id=excluded.item_id WHERE local_creates.item_id IS NULL",
        request_id, Blob(fingerprint), item));
    if (n != 1) return unexpected(Error::invalid("request_id is already active"));
    return {};
}

}  // namespace lodra::db::local_creates
