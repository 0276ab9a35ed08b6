// The team server's store: PostgreSQL through libpq, shared by the server
// and its workers on any number of machines.
//
// The schema is created and migrated by the service itself: the table
// schema_version holds the version, and every program that opens the
// store brings it to kPostgresSchemaVersion under an advisory lock, so
// several starting at once migrate once. Jobs are taken with row locks
// (FOR UPDATE SKIP LOCKED) and leases in the database's own clock.
//
// Connections come from a small pool; one that broke (the server restarted)
// is opened again at its next use, so the service recovers without a
// restart of its own. Connection strings are never logged: errors carry
// libpq's message, which does not hold the password.
#pragma once

#include "service/store.h"

#include <memory>
#include <string>

namespace vantor::service {

inline constexpr int kPostgresSchemaVersion = 2;

// Connects with `conninfo` (libpq's key=value form) and `password` (may be
// empty: then libpq's own password file or none), migrates the schema, and
// keeps up to `connections` connections. Throws StoreUnavailable when the
// database cannot be reached and common::ValidationError for a schema newer
// than this program's.
std::unique_ptr<Store> open_postgres_store(const std::string& conninfo, const std::string& password,
                                           int connections = 8);

}  // namespace vantor::service
