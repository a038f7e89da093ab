#pragma once

#include "lodra/core/db/db.hpp"

#include "temp_dir.hpp"

#include <memory>
#include <stdexcept>
#include <type_traits>

namespace lodra::db::bench {

// One state database in a private directory, removed after the benchmark.
class BenchDb {
public:
    BenchDb() {
        auto db = Db::open(dir_ / "state.db", false);
        if (!db) throw std::runtime_error(db.error().to_string());
        db_ = *db;
    }
    Db& operator*() { return *db_; }
    Db* operator->() { return db_.get(); }

private:
    test::TempDir dir_;
    std::shared_ptr<Db> db_;
};

// The value, or the failure as an exception that ends the benchmark.
template <class T>
T check(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace lodra::db::bench
