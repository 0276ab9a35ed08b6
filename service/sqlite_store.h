// The local library's store: one SQLite file in the data folder
// (library.sqlite3, write-ahead log, every commit forced to disk), used by
// one service at a time (the data folder's lock) and by the command line's
// account tools beside it.
#pragma once

#include "service/store.h"

#include <filesystem>
#include <memory>

namespace vantor::service {

// The store's file name in the data folder.
inline constexpr const char* kLibraryFile = "library.sqlite3";
// The schema version this program writes (PRAGMA user_version).
inline constexpr int kLibrarySchemaVersion = 2;

// Opens (creating when missing) `data_dir`/library.sqlite3 and brings its
// schema to kLibrarySchemaVersion. A folder of an older service that kept
// its accounts in accounts.json has them taken over at the first opening.
// Throws common::ValidationError for a file of a newer schema, and
// StoreUnavailable when SQLite cannot open it.
std::unique_ptr<Store> open_sqlite_store(const std::filesystem::path& data_dir);

}  // namespace vantor::service
