/*
 * Finds the user's data and Documents folders by trying sources in a fixed order and taking the
 * first usable one. Environment variables come first, then the home folder, which itself falls
 * back to the account database. The Documents lookup also reads the desktop's user-dirs.dirs and
 * uses a default below the home folder if that gives nothing. Helpers return nullopt for "not
 * usable", and only the two public functions turn that into an IoError.
 */
#include "common/platform/known_folders.h"

#include "common/errors.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vantor::common {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so callers may look at the first character of a returned
  // value without checking its length.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// An XDG base-directory variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> xdg_env(const char* name) {
  auto value = env(name);
  if (!value || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env("HOME"); home && (*home)[0] == '/') return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fixed size. The strings in pw point
  // into this buffer, so the folder must be copied into a path before returning.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // An unknown user is not an error to getpwuid_r: it returns 0 and leaves found null, so both are
  // checked.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

// The value of one line of user-dirs.dirs: a double-quoted shell word that
// is either "$HOME/..." or an absolute path. nullopt for anything else.
std::optional<std::filesystem::path> parse_user_dir(std::string_view value,
                                                    const std::filesystem::path& home) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  std::string text;
  std::size_t i = 1;
  for (; i < value.size() && value[i] != '"'; ++i) {
    // A backslash makes the next character literal, so an escaped quote becomes part of the text
    // instead of ending it.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text.push_back(value[i]);
  }
  if (i >= value.size()) return std::nullopt;  // no closing quote
  if (text == "$HOME") return home;
  // With home /home/u, "$HOME/Dokument" gives /home/u/Dokument. The slash is cut off too, since
  // joining an absolute path would discard home. A longer name such as "$HOMER/x" matches neither
  // form and is rejected.
  if (text.rfind("$HOME/", 0) == 0) return home / text.substr(6);
  if (!text.empty() && text[0] == '/') return std::filesystem::path(text);
  return std::nullopt;
}

}  // namespace

std::filesystem::path local_app_data_dir() {
  if (auto value = env("LOCALAPPDATA")) return std::filesystem::path(*value);
  if (auto data_home = xdg_env("XDG_DATA_HOME")) return *data_home;
  if (auto home = home_dir()) return *home / ".local" / "share";
  throw IoError("Kunde inte hitta mappen för programdata.",
                std::make_error_code(std::errc::no_such_file_or_directory));
}

std::filesystem::path user_documents_dir() {
  auto home = home_dir();
  if (!home) {
    throw IoError("Kunde inte hitta Dokument.",
                  std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::filesystem::path config = xdg_env("XDG_CONFIG_HOME").value_or(*home / ".config");
  std::optional<std::filesystem::path> documents;
  // A missing or unreadable file leaves the stream failed, so the loop is skipped and the default
  // applies.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view view(line);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    if (view.substr(0, kKey.size()) != kKey) continue;
    view.remove_prefix(kKey.size());
    while (!view.empty() && (view.back() == ' ' || view.back() == '\t' || view.back() == '\r')) {
      view.remove_suffix(1);
    }
    // Like the shell that sources the file, the last assignment wins.
    if (auto dir = parse_user_dir(view, *home)) documents = dir;
  }
  return documents.value_or(*home / "Documents");
}

}  // namespace vantor::common
