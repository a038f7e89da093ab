#pragma once

#include "lodra/core/db/db.hpp"

#include <array>

namespace lodra::db {

// The SQL batch of migration n (1-based) is kMigrations[n - 1].
extern const std::array<const char*, kSchemaVersion> kMigrations;

// Pragmas, then the schema check (observer) or the migrations (engine).
Result<void> configure(Conn& c, const Db::Options& options);

}  // namespace lodra::db
