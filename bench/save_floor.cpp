// The floor under the save: the work that any save of a capture must do,
// done the way our save does it but with the plain libraries and nothing
// else, one step after the other on one thread, with each step's CPU time.
//
// usage: save_floor CAPTURE NEW_WORK_FOLDER
//
// Steps (the capture is read from the page cache; run `cat CAPTURE >
// /dev/null` first):
//   inspect      simdjson DOM parse of every line
//   digests      SHA-256 of the capture, twice (before and after the import)
//   parse_raw    simdjson DOM parse of every line and its raw text
//                {"data":playerStates|null,"collectorRecord":record,
//                 "collectorLine":N} with simdjson's compact writer
//   insert       one row per line in a raw_events table shaped like the
//                recording's, in one transaction: 64 KiB pages, rollback
//                journal, 16 MiB page cache, synchronous NORMAL; then WAL
//                journaling, wal_checkpoint(TRUNCATE) and close
//   check        the read-only check of the database: SHA-256, open
//                read-only and immutable, user_version, the sessions,
//                quick_check, close, SHA-256
//   compress     zstd level 6 with the frame checksum, no worker threads
//   restore      decompression of the copy with SHA-256 of what it gives
//
// Prints one JSON line: each step's CPU seconds (user + system of this
// process), the total CPU, `split_seconds` (the total CPU / 2: a perfect
// split over two cores, the floor a two-core save is compared with), the
// wall time and the peak memory. The work folder is created (it must not
// exist) and removed again.
//
// bench/save_vs_floor.sh runs this beside save_bench in alternating order
// and prints the ratio of the save's time to split_seconds.
#include <openssl/evp.h>
#include <simdjson.h>
#include <sqlite3.h>
#include <zstd.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = std::size_t{1} << 20;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct File {
  std::FILE* f;
  File(const fs::path& path, const char* mode) : f(std::fopen(path.c_str(), mode)) {
    if (!f) fail("cannot open " + path.string());
  }
  ~File() {
    if (f) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

std::string sha256_file(const fs::path& path) {
  File in(path, "rb");
  std::vector<unsigned char> buffer(kChunk);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), in.f)) > 0) EVP_DigestUpdate(ctx, buffer.data(), got);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Calls fn(line) for every line (LF ends a line, a CR before it is dropped),
// each handed with simdjson's padding readable after it.
void for_each_line(const fs::path& path, const std::function<void(std::string_view)>& fn) {
  File in(path, "rb");
  std::vector<char> buffer(4 * kChunk + simdjson::SIMDJSON_PADDING);
  std::size_t have = 0;
  for (;;) {
    if (have + simdjson::SIMDJSON_PADDING + 1 >= buffer.size()) buffer.resize(buffer.size() * 2);
    const std::size_t room = buffer.size() - simdjson::SIMDJSON_PADDING - have;
    const std::size_t got = std::fread(buffer.data() + have, 1, room, in.f);
    have += got;
    std::size_t start = 0;
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buffer.data() + start, '\n', have - start));
      if (!nl) break;
      const std::size_t end = static_cast<std::size_t>(nl - buffer.data());
      std::size_t len = end - start;
      if (len > 0 && buffer[start + len - 1] == '\r') --len;
      fn(std::string_view(buffer.data() + start, len));
      start = end + 1;
    }
    std::memmove(buffer.data(), buffer.data() + start, have - start);
    have -= start;
    if (got == 0) {
      if (have > 0) fn(std::string_view(buffer.data(), have));
      return;
    }
  }
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = std::string(sql) + ": " + (error ? error : "?");
    sqlite3_free(error);
    fail(message);
  }
}

// Parses every line, builds its raw text and (when `db` is given) inserts it;
// `parse_cpu` collects the time spent outside SQLite.
void import_lines(const fs::path& capture, sqlite3* db, double& parse_cpu, double& insert_cpu) {
  simdjson::dom::parser parser;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO raw_events (session_id, sequence_no, received_at, monotonic_ns, transport,"
                         " source, event, raw_text) VALUES (1, ?, ?, ?, ?, 'collector', ?, ?)",
                         -1, &insert, nullptr) != SQLITE_OK) {
    fail(sqlite3_errmsg(db));
  }
  std::string raw;
  std::string event;
  long long number = 0;
  double t = cpu_seconds();
  for_each_line(capture, [&](std::string_view line) {
    simdjson::dom::element record;
    if (parser.parse(line.data(), line.size(), false).get(record)) fail("line " + std::to_string(number + 1));
    std::string_view kind, received, transport = "collector", monotonic;
    simdjson::dom::element states;
    if (record["kind"].get(kind)) kind = {};
    if (record["receivedAt"].get(received)) received = {};
    if (record["source"].get(transport)) transport = "collector";
    if (record["monotonicNs"].get(monotonic)) monotonic = {};
    const bool is_states = kind == "states" && !record["playerStates"].get(states);
    raw.assign("{\"data\":");
    raw += is_states ? simdjson::to_string(states) : std::string("null");
    raw += ",\"collectorRecord\":";
    raw += simdjson::to_string(record);
    raw += ",\"collectorLine\":";
    raw += std::to_string(++number);
    raw += '}';
    event = is_states ? "states" : "collector/" + std::string(kind);
    const double parsed = cpu_seconds();
    parse_cpu += parsed - t;
    sqlite3_bind_int64(insert, 1, number);
    sqlite3_bind_text(insert, 2, received.data(), static_cast<int>(received.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, std::strtoll(std::string(monotonic).c_str(), nullptr, 10));
    sqlite3_bind_text(insert, 4, transport.data(), static_cast<int>(transport.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, event.data(), static_cast<int>(event.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, raw.data(), static_cast<int>(raw.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(insert);
    t = cpu_seconds();
    insert_cpu += t - parsed;
  });
  sqlite3_finalize(insert);
}

void insert_all(const fs::path& capture, const fs::path& database, double& parse_cpu, double& insert_cpu) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) fail("open database");
  const double t0 = cpu_seconds();
  exec(db,
       "PRAGMA page_size=65536; PRAGMA cache_size=-16384; PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL;"
       " PRAGMA synchronous=NORMAL; PRAGMA user_version=1;"
       "CREATE TABLE recording_sessions (id INTEGER PRIMARY KEY, started_at TEXT NOT NULL, ended_at TEXT,"
       " status TEXT NOT NULL);"
       "CREATE TABLE raw_events (id INTEGER PRIMARY KEY,"
       " session_id INTEGER NOT NULL REFERENCES recording_sessions(id),"
       " sequence_no INTEGER NOT NULL, received_at TEXT NOT NULL, monotonic_ns INTEGER NOT NULL,"
       " transport TEXT NOT NULL, source TEXT, event TEXT, subscription_id TEXT, message_type TEXT,"
       " success INTEGER, raw_text TEXT NOT NULL, parse_error TEXT, UNIQUE(session_id, sequence_no));"
       "CREATE INDEX idx_raw_events_session_event ON raw_events(session_id, event, received_at);"
       "INSERT INTO recording_sessions VALUES (1, '2026-10-20T17:00:00.000Z', NULL, 'recording');"
       "PRAGMA journal_mode=DELETE; BEGIN;");
  insert_cpu += cpu_seconds() - t0;
  import_lines(capture, db, parse_cpu, insert_cpu);
  const double t1 = cpu_seconds();
  exec(db, "UPDATE recording_sessions SET ended_at = '2026-10-20T21:00:00.000Z', status = 'complete'; COMMIT;"
           " PRAGMA journal_mode=WAL; PRAGMA wal_checkpoint(TRUNCATE);");
  if (sqlite3_close(db) != SQLITE_OK) fail("close database");
  insert_cpu += cpu_seconds() - t1;
}

void read_only_check(const fs::path& database) {
  const std::string before = sha256_file(database);
  sqlite3* db = nullptr;
  const std::string uri = "file:" + fs::absolute(database).string() + "?mode=ro&immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    fail("open read-only");
  }
  std::vector<std::string> results;
  auto collect = [](void* out, int, char** values, char**) {
    static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
    return 0;
  };
  char* error = nullptr;
  for (const char* sql : {"PRAGMA user_version", "SELECT * FROM recording_sessions ORDER BY id", "PRAGMA quick_check"}) {
    if (sqlite3_exec(db, sql, collect, &results, &error) != SQLITE_OK) fail(error ? error : sql);
  }
  if (results.empty() || results.back() != "ok") fail("quick_check");
  sqlite3_close(db);
  if (sha256_file(database) != before) fail("database changed");
}

std::uint64_t compress(const fs::path& capture, const fs::path& destination) {
  File in(capture, "rb");
  File out(destination, "wbx");
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 6);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  std::vector<char> input(kChunk), output(ZSTD_CStreamOutSize());
  std::uint64_t written = 0;
  for (bool last = false; !last;) {
    const std::size_t got = std::fread(input.data(), 1, input.size(), in.f);
    last = got == 0;
    ZSTD_inBuffer ib{input.data(), got, 0};
    for (;;) {
      ZSTD_outBuffer ob{output.data(), output.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &ob, &ib, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) fail(ZSTD_getErrorName(left));
      if (std::fwrite(output.data(), 1, ob.pos, out.f) != ob.pos) fail("write");
      written += ob.pos;
      if (last ? left == 0 : ib.pos == ib.size) break;
    }
  }
  ZSTD_freeCCtx(cctx);
  return written;
}

std::string restore_sha256(const fs::path& compressed) {
  File in(compressed, "rb");
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<char> input(kChunk), output(ZSTD_DStreamOutSize());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::size_t got, left = 1;
  while ((got = std::fread(input.data(), 1, input.size(), in.f)) > 0) {
    ZSTD_inBuffer ib{input.data(), got, 0};
    ZSTD_outBuffer ob;
    do {
      ob = ZSTD_outBuffer{output.data(), output.size(), 0};
      left = ZSTD_decompressStream(dctx, &ob, &ib);
      if (ZSTD_isError(left)) fail(ZSTD_getErrorName(left));
      EVP_DigestUpdate(ctx, output.data(), ob.pos);
    } while (ib.pos < ib.size || ob.pos == ob.size);
  }
  if (left != 0) fail("truncated frame");
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  ZSTD_freeDCtx(dctx);
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CAPTURE NEW_WORK_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path capture = argv[1];
  const fs::path work = argv[2];
  try {
    if (!fs::create_directory(work)) fail("work folder exists: " + work.string());
    const auto wall0 = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, double>> steps;
    auto step = [&](const char* name, const std::function<void()>& body) {
      const double t = cpu_seconds();
      body();
      steps.emplace_back(name, cpu_seconds() - t);
    };
    step("inspect", [&] {
      simdjson::dom::parser parser;
      for_each_line(capture, [&](std::string_view line) {
        simdjson::dom::element record;
        if (parser.parse(line.data(), line.size(), false).get(record)) fail("inspect");
      });
    });
    std::string first;
    step("digests", [&] {
      first = sha256_file(capture);
      if (sha256_file(capture) != first) fail("capture changed");
    });
    double parse_cpu = 0, insert_cpu = 0;
    insert_all(capture, work / "recording.sqlite3", parse_cpu, insert_cpu);
    steps.emplace_back("parse_raw", parse_cpu);
    steps.emplace_back("insert", insert_cpu);
    step("check", [&] { read_only_check(work / "recording.sqlite3"); });
    step("compress", [&] { compress(capture, work / "capture.jsonl.zst"); });
    step("restore", [&] { restore_sha256(work / "capture.jsonl.zst"); });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    double total = 0;
    std::string out = "{";
    for (const auto& [name, seconds] : steps) {
      total += seconds;
      char item[64];
      std::snprintf(item, sizeof item, "\"%s\":%.3f,", name.c_str(), seconds);
      out += item;
    }
    std::printf("%s\"cpu_seconds\":%.3f,\"split_seconds\":%.3f,\"wall_seconds\":%.3f,\"peak_kib\":%lld}\n",
                out.c_str(), total, total / 2, wall, peak_kib());
    fs::remove_all(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 1;
  }
  return 0;
}
