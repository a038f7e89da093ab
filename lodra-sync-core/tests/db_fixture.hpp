#pragma once

#include "lodra/core/db/db.hpp"

#include "db/schema.hpp"
#include "raw_sqlite.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lodra::test {

// A UUID made of two distinct bytes, for readable fixtures.
inline Uuid uuid_of(std::uint8_t first, std::uint8_t last = 0) {
    Uuid::Bytes bytes{};
    bytes[0] = first;
    bytes[15] = last;
    return Uuid(bytes);
}

// Builds a file at schema version n the way an older build left it.
inline void make_at_version(const std::filesystem::path& file, std::uint32_t n) {
    RawDb raw(file);
    for (std::uint32_t i = 1; i <= n && i <= db::kSchemaVersion; ++i) raw.exec(db::kMigrations[i - 1]);
    raw.exec("PRAGMA user_version=" + std::to_string(n));
}

// A fresh engine-role state database in a private directory.
class DbFixture : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<db::Db> db = open();

    std::shared_ptr<db::Db> open() {
        auto r = db::Db::open(dir / "state.db", false);
        if (!r) throw std::runtime_error(r.error().to_string());
        return *r;
    }
    // Runs f(Conn&) in a transaction and fails the test on error; returns the value.
    template <class F>
    auto ok(F&& f) {
        auto r = db->tx(f);
        if (!r) throw std::runtime_error(r.error().to_string());
        if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
    }
    RawDb raw() { return RawDb(dir / "state.db"); }
};

}  // namespace lodra::test
