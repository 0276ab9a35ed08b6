// The recording a console tool reads: a package folder (its
// recording.sqlite3) or a recording database itself. Anything else is
// refused before the database is opened, with a message that says what the
// file is instead, so that a raw capture given by mistake reads "a raw
// capture, save it first" rather than the database's "file is not a
// database".
#pragma once

#include "common/errors.h"
#include "common/files.h"
#include "common/json_doc.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vantor::tools {

namespace recording_input_detail {

// The first line of a file (at most `limit` bytes of it), without its line end.
inline std::string first_line(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  char c;
  while (line.size() < limit && in.get(c) && c != '\n' && c != '\r') line += c;
  return line;
}

// Whether `line` reads as a record of a capture: a JSON object with a `kind`.
inline bool capture_record(const std::string& line) {
  try {
    common::JsonNode node;
    common::parse_json_fallback(line, node);
    const common::JsonRef record(&node);
    return record.is_object() && record.find("kind").has_value();
  } catch (const common::Error&) {
    return false;
  }
}

}  // namespace recording_input_detail

// The recording database to open for `input` (the path as given on the
// command line, for the messages) at `path`. A path that does not exist is
// handed on as it is (the database's open names it). Throws
// common::ValidationError for a folder without recording.sqlite3, an empty
// file, a raw or compressed capture and any other file that is not an SQLite
// database.
inline std::filesystem::path recording_input(const std::filesystem::path& path, const std::string& input) {
  namespace fs = std::filesystem;
  namespace detail = recording_input_detail;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    const fs::path database = path / "recording.sqlite3";
    if (!fs::exists(database, ec)) {
      throw common::ValidationError("'" + input +
                                    "' is a folder without recording.sqlite3: not a saved package. Give the package "
                                    "folder that \"Spara\" or save_collector_capture made, or its recording.sqlite3.");
    }
    return database;
  }
  if (!fs::is_regular_file(path, ec)) return path;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size == 0) {
    throw common::ValidationError("'" + input + "' is an empty file, not a recording.");
  }
  std::array<char, 16> head{};
  {
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), head.size());
    if (in.gcount() == static_cast<std::streamsize>(head.size()) &&
        std::string_view(head.data(), head.size()) == std::string_view("SQLite format 3\0", 16)) {
      return path;
    }
  }
  const std::string save_hint = " Save it first (\"Spara\" in the window, or save_collector_capture '" + input +
                                "' --output-dir PACKAGE --name NAME), then give the package folder.";
  if (static_cast<unsigned char>(head[0]) == 0x28 && static_cast<unsigned char>(head[1]) == 0xB5 &&
      static_cast<unsigned char>(head[2]) == 0x2F && static_cast<unsigned char>(head[3]) == 0xFD) {
    throw common::ValidationError("'" + input +
                                  "' is a zstd-compressed file (a package's copy of its capture), not a recording. "
                                  "Give the package folder that holds it, or its recording.sqlite3.");
  }
  if (detail::capture_record(detail::first_line(path, std::size_t{1} << 20))) {
    throw common::ValidationError("'" + input + "' is a raw capture, not a saved recording." + save_hint);
  }
  throw common::ValidationError("'" + input +
                                "' is not a recording: give a package folder or its recording.sqlite3 (an SQLite "
                                "recording database).");
}

}  // namespace vantor::tools
