#pragma once

#include "lodra/core/db/db.hpp"

#include "raw_sqlite.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lodra::test {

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
