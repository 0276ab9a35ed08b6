#include "app/desktop/self_check.h"

#include <zip.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <thread>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "app/engine/engine_process.h"
#include "app/session/recorder_state.h"
#include "capture/engine_contract.h"
#include "capture/save.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_writer.h"
#include "common/uuid.h"
#include "settings/crypt.h"

namespace vantor::app {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string demangled(const std::type_info& type) {
#if __has_include(<cxxabi.h>)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  if (status == 0 && name) return name.get();
#endif
  return type.name();
}

void require(bool condition, const std::string& what) {
  if (!condition) throw common::ValidationError(what);
}

std::string read_zip_member(const fs::path& archive, const char* member) {
  int code = 0;
  zip_t* zip = zip_open(common::path_text(archive).c_str(), ZIP_RDONLY, &code);  // UTF-8 on Windows too
  if (!zip) throw common::IoError("cannot open the diagnostics archive", std::error_code(code, std::generic_category()));
  std::unique_ptr<zip_t, int (*)(zip_t*)> owner(zip, zip_close);
  zip_stat_t stat;
  if (zip_stat(zip, member, 0, &stat) != 0)
    throw common::ValidationError(std::string("the diagnostics archive has no ") + member);
  zip_file_t* file = zip_fopen(zip, member, 0);
  if (!file) throw common::ValidationError(std::string("cannot read ") + member + " of the diagnostics archive");
  std::string data(static_cast<std::size_t>(stat.size), '\0');
  zip_int64_t got = zip_fread(file, data.data(), data.size());
  zip_fclose(file);
  if (got < 0 || static_cast<std::size_t>(got) != data.size())
    throw common::ValidationError(std::string("cannot read ") + member + " of the diagnostics archive");
  return data;
}

void check_data_protection() {
  const std::string sample = "Vantor test";  // 11 bytes
  const std::string protected_bytes = settings::crypt(sample, settings::CryptDirection::Protect);
  require(settings::crypt(protected_bytes, settings::CryptDirection::Unprotect) == sample,
          "the data protection round trip gave other bytes");
}

void check_diagnostics(const fs::path& temp, Diagnostics*& keep) {
  auto diagnostics = std::make_unique<Diagnostics>(temp / "Logs", RECORDER_VERSION);
  struct Closer {
    Diagnostics& d;
    ~Closer() { d.close(); }
  } closer{*diagnostics};
  diagnostics->event("packaged_self_test");
  diagnostics->export_to(temp / "diagnostics.zip");
  const auto info = ordered_json::parse(read_zip_member(temp / "diagnostics.zip", "info.json"));
  require(info.is_object() && info.value("recorder_version", std::string()) == RECORDER_VERSION,
          "the diagnostics archive names another recorder version");
  keep = diagnostics.release();
}

void check_engine_dependencies(const fs::path& install_folder, std::chrono::milliseconds limit) {
  const fs::path root = fs::absolute(install_folder);
  const fs::path module = root / capture::ENGINE_FOLDER / capture::ENGINE_MODULE_CHECK;
  std::string program = "await import(";
  common::append_json_string(program, file_uri(module), true);
  program += ");";
  const int status = run_with_time_limit(root / capture::NODE_RUNTIME, {"--input-type=module", "-e", program},
                                         root, limit);
  const std::string failed = "the collector engine's modules did not load: node ended with exit status " +
                             std::to_string(status);
  require(status != NODE_STATUS_WINDOWS_TOO_OLD,
          failed + ", its refusal to run on this version of Windows (the Node runtime needs Windows 10 or later)");
  require(status == 0, failed);
}

}  // namespace

std::string self_test_capture_text() {
  std::vector<ordered_json> records = {
      {{"kind", "start"}, {"target", 42}, {"format", "experimental-sauce-states-v1"}},
      {{"kind", "states"},
       {"source", "udp"},
       {"playerStates", ordered_json::array({{{"athleteId", 42}, {"worldTime", 1000}, {"power", 100}}})}},
      {{"kind", "profiles"}, {"profiles", ordered_json::array({{{"athleteId", 42}, {"name", "Pilot Test"}}})}},
      {{"kind", "end"}, {"reason", "user_stop"}},
  };
  std::string text;
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i]["receivedAt"] = "2026-10-20T00:00:0" + std::to_string(i) + "Z";
    records[i]["monotonicNs"] = std::to_string(i * 1000000000ULL);
    common::append_json(text, records[i], common::json_form::kCompactAscii);
    text += '\n';
  }
  return text;
}

std::string self_test_success_report() {
  ordered_json report = {{"ok", true}, {"checks", SELF_TEST_CHECKS}};
  return common::to_json_text(report, common::json_form::kSpacedAscii);
}

std::string self_test_failure_report(const std::exception_ptr& error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const common::Error& e) {
    text = demangled(typeid(e)) + ": " + e.what();
    std::string where;
    for (const auto& frame : e.call_chain().frames()) {
      if (!where.empty()) where += " <- ";
      // The file's own name, cut from the recorded text as it stands (no
      // conversion that could fail while a failure is reported).
      const std::size_t slash = frame.file.find_last_of("/\\");
      where += frame.file.substr(slash == std::string::npos ? 0 : slash + 1) + ":" + std::to_string(frame.line) +
               " in " + frame.function;
    }
    text += " (at " + (where.empty() ? std::string("an unknown place") : where) + ")";
  } catch (const std::exception& e) {
    text = demangled(typeid(e)) + ": " + e.what() + " (at an unknown place: the error records no call chain)";
  } catch (...) {
    text = "unknown error (at an unknown place)";
  }
  // The report stays pure ASCII whatever the message holds: non-UTF-8 bytes
  // become "?" before the writer escapes the rest.
  std::string clean;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (ok) {
      clean.append(text, i, len);
      i += len;
    } else {
      clean += '?';
      ++i;
    }
  }
  ordered_json report = {{"ok", false}, {"error", clean}};
  return common::to_json_text(report, common::json_form::kSpacedAscii);
}

std::string file_uri(const fs::path& absolute_path) {
  const auto u8 = absolute_path.generic_u8string();
  const std::string path(u8.begin(), u8.end());
  std::string out = "file://";
  if (path.empty() || path[0] != '/') out += '/';  // a drive letter: file:///C:/...
  static const char* hex = "0123456789ABCDEF";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/' || (c == ':' && i == 1 && path[0] != '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int run_with_time_limit(const fs::path& program, const std::vector<std::string>& arguments,
                        const fs::path& working_folder, std::chrono::milliseconds limit) {
  auto process = EngineProcess::start(program, arguments, working_folder);
  process->close_input();
  std::thread drain([process] {
    char buffer[4096];
    try {
      while (process->read(buffer, sizeof buffer) > 0) {
      }
    } catch (...) {
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process->has_exited()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      process->kill();
      process->wait();
      drain.detach();  // a grandchild may still hold the output open
      throw common::TimedOut("node did not finish within " + std::to_string(limit.count() / 1000) +
                             " seconds and was stopped");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int status = process->wait();
  drain.detach();
  return status;
}

void self_test(const fs::path& report, const fs::path& install_folder, const WindowCheck& window_check,
               std::chrono::milliseconds node_limit) {
  std::exception_ptr failure;
  try {
    check_data_protection();
    const fs::path folder = fs::absolute(report).parent_path();
    if (std::error_code ec; !fs::is_directory(folder, ec))
      throw common::IoError("the report folder does not exist: '" + common::path_text(folder) + "'",
                            std::make_error_code(std::errc::no_such_file_or_directory));
    const fs::path temp = folder / ("vantor-self-test-" + common::random_uuid_hex().substr(0, 12));
    common::create_new_directory(temp);
    std::unique_ptr<Diagnostics> diagnostics;
    try {
      Diagnostics* raw = nullptr;
      check_diagnostics(temp, raw);
      diagnostics.reset(raw);
      common::write_new_file(temp / "test.jsonl", self_test_capture_text());
      const auto manifest =
          capture::save_capture(temp / "test.jsonl", temp / "saved", "Pilot Test", {}, "Pilot Test.jsonl.zst");
      require(manifest["compression"].value("verified", false) == true,
              "the save round trip was not verified");
      require(manifest["analysisInput"].value("observations", -1) == 1,
              "the save round trip did not prepare exactly one observation");
      check_engine_dependencies(install_folder, node_limit);
      window_check(diagnostics.get());
    } catch (...) {
      failure = std::current_exception();
    }
    diagnostics.reset();
    std::error_code ec;
    fs::remove_all(temp, ec);
    if (failure) std::rethrow_exception(failure);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    common::atomic_replace(report, self_test_failure_report(failure));
    std::rethrow_exception(failure);
  }
  common::atomic_replace(report, self_test_success_report());
}

}  // namespace vantor::app
