/*
 * Turns a caught exception into a Swedish sentence for the user. file_failure_of rethrows the
 * stored exception to learn its type, reduces its code to one of four kinds and picks a path from
 * the message, the exception or the caller. file_failure_sentence words that result, and
 * save_failure_text chains the two, falling back to the exception's own message when no kind fits.
 * Nothing is kept between calls.
 */
#include "app/base/file_failure.h"

#include <sqlite3.h>

#include <cerrno>
#include <system_error>

#include "app/base/path_text.h"
#include "common/errors.h"

namespace vantor::app {

namespace {

// Comparing with std::errc matches by portable condition, so a system code that maps to the same
// condition is recognised too. A code outside the list gives nothing, which later leaves the
// error's own text in use.
std::optional<FileFailure> kind_of(const std::error_code& code) {
  if (code == std::errc::no_such_file_or_directory) return FileFailure::missing;
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
      code == std::errc::read_only_file_system)
    return FileFailure::no_permission;
  if (code == std::errc::no_space_on_device) return FileFailure::disk_full;
#ifdef EDQUOT
  // A used-up disk quota has no std::errc name, so it is compared as a generic-category code, and
  // only where the platform defines it.
  if (code == std::error_code(EDQUOT, std::generic_category())) return FileFailure::disk_full;
#endif
  if (code == std::errc::device_or_resource_busy || code == std::errc::text_file_busy) return FileFailure::in_use;
  return std::nullopt;
}

// The path at the end of an I/O error's message: "<text>: '<path>'".
std::string path_in(const std::string& message) {
  // The first match opens the path, so a quote inside the path survives.
  const std::string::size_type at = message.find(": '");
  // The length test keeps the opening quote from also counting as the closing one: a message of
  // just ": '" has size 3, below 0 + 4, and gives an empty path.
  if (at == std::string::npos || message.size() < at + 4 || message.back() != '\'') return {};
  // Drops the three opening characters and the closing quote. For "x: '/a'", at is 1 and the size
  // 7, so two characters are taken from index 4: "/a".
  return message.substr(at + 3, message.size() - at - 4);
}

}  // namespace

std::optional<FileFailureInfo> file_failure_of(const std::exception_ptr& error, const std::filesystem::path& database) {
  if (!error) return std::nullopt;
  std::optional<FileFailure> kind;
  std::string path;
  try {
    std::rethrow_exception(error);
  } catch (const common::IoError& e) {
    kind = kind_of(e.code());
    path = path_in(e.what());
    // A file held by another program reads as access denied on Windows.
    if (kind == FileFailure::no_permission && !path.empty() && held_by_another_program(path_from_utf8(path)))
      kind = FileFailure::in_use;
  } catch (const std::filesystem::filesystem_error& e) {
    // filesystem_error derives from system_error, so its handler must stay ahead of the next one,
    // or the path would be lost.
    kind = kind_of(e.code());
    if (!e.path1().empty()) path = utf8_text(e.path1());
  } catch (const std::system_error& e) {
    kind = kind_of(e.code());
  } catch (const common::DatabaseError& e) {
    // SQLite's extended codes keep the primary code in the low byte, so masking folds them
    // together: 1032 & 0xff is 8, SQLITE_READONLY.
    switch (e.sqlite_code() & 0xff) {
      case SQLITE_FULL:
        kind = FileFailure::disk_full;
        break;
      case SQLITE_PERM:
      case SQLITE_READONLY:
        kind = FileFailure::no_permission;
        break;
      default:
        break;
    }
    // The exception's path is not consulted here, so the caller's database path stands in, and
    // only for a recognised kind.
    if (kind && !database.empty()) path = utf8_text(database);
  } catch (...) {
  }
  if (!kind) return std::nullopt;
  return FileFailureInfo{*kind, std::move(path)};
}

std::string file_failure_sentence(const FileFailureInfo& failure) {
  const std::string& path = failure.path;
  const bool named = !path.empty();
  switch (failure.kind) {
    case FileFailure::missing:
      return named ? "Filen eller mappen finns inte:\n" + path : "Filen eller mappen finns inte.";
    case FileFailure::no_permission:
      return named ? "Du saknar behörighet till:\n" + path : "Du saknar behörighet till filen eller mappen.";
    case FileFailure::disk_full:
      return named ? "Disken är full. Det gick inte att skriva:\n" + path + "\nFrigör utrymme och försök igen."
                   : "Disken är full. Frigör utrymme och försök igen.";
    case FileFailure::in_use:
      return named ? "Filen används av ett annat program:\n" + path + "\nStäng programmet och försök igen."
                   : "Filen används av ett annat program. Stäng programmet och försök igen.";
  }
  // Reached only if kind holds a value outside the four enumerators, since each case returns.
  return {};
}

std::string save_failure_text(const std::exception_ptr& error, const std::filesystem::path& package_folder) {
  // The given path is used only for database errors; other failures name the path they carry, or
  // none.
  if (const auto failure = file_failure_of(error, package_folder)) return file_failure_sentence(*failure);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Okänt fel.";
  }
}

}  // namespace vantor::app
