#include "capture/import.h"

#include "capture/capture_format.h"
#include "capture/engine_contract.h"
#include "capture/raw_text.h"
#include "capture/zstd_stream.h"
#include "common/byte_source.h"
#include "common/counting_source.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/line_reader.h"
#include "common/text.h"
#include "common/sha256.h"
#include "recording/access.h"
#include "recording/storage.h"
#include "recording/utc.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace vantor::capture {

namespace {

using common::JsonKind;
using common::JsonRef;
using common::ValidationError;
using nlohmann::ordered_json;

// Page cache of the writer's connection: the import's memory is bounded by
// this, not by the capture's size.
constexpr std::int64_t kCacheKiB = 16 * 1024;
// Raw texts run to tens of kilobytes: large pages keep their overflow chains
// short, which makes the writes much cheaper.
constexpr int kPageBytes = 65536;
// The rows' one transaction goes through SQLite's rollback journal rather
// than the write-ahead log. For a new file the journal records only the few
// pages that existed when the transaction began, so every row reaches the
// disk once; through the log it would be written twice (into the log, and by
// the checkpoint into the file, with a sync of each) and the log would grow
// to the size of the file. A crash or a failure leaves the same committed
// state either way: the session as created, still "recording". The file is
// back in WAL journaling before the checkpoint, so the finished recording is
// stored like every other.
constexpr std::string_view kBulkJournalMode = "delete";

// Sets the connection's journal mode and returns the mode SQLite reports.
std::string set_journal_mode(recording::Connection& connection, std::string_view mode) {
  const recording::Value reported = connection.query_value("PRAGMA journal_mode = " + std::string(mode));
  const std::string* text = std::get_if<std::string>(&reported);
  return text ? *text : std::string();
}

// Returns the writer's file to WAL journaling once its rows are committed.
void return_to_wal(recording::RecorderStorage& storage) {
  if (set_journal_mode(storage.connection(), "wal") != "wal") {
    throw ValidationError("Could not finalize imported recording: SQLite did not return to WAL journaling");
  }
}

// Parsed lines waiting for the database may hold at most this many bytes.
constexpr std::size_t kQueueBytes = 8u << 20;
constexpr std::size_t kBatchBytes = 1u << 20;

struct StartInfo {
  ordered_json target;
  // Absent: "unknown"; JSON null: refused by the database.
  std::optional<std::string> upstream_commit;
  bool upstream_commit_null = false;
};

// One capture line, checked and turned into what the database stores.
struct ImportLine {
  std::uint64_t number = 0;
  std::string received_at;
  std::int64_t monotonic_ns = 0;
  std::optional<std::string> transport;  // nullopt: the record's source was null
  std::string event;
  std::string raw_text;
  std::unique_ptr<StartInfo> start;
  std::string profiles_line;  // a "profiles" record's line, read again by the writing side
  bool is_profiles = false;
};

struct Batch {
  std::vector<ImportLine> lines;
  std::size_t bytes = 0;
  std::uint64_t source_bytes = 0;  // bytes of the capture read when the batch was handed over
};

// What the parsing side knows once every line was read.
struct ParseSummary {
  bool have_end = false;
  std::string end_received_at;
  std::string status;
  std::int64_t state_frames = 0;
  std::int64_t observations = 0;
};

// Hands batches from the parsing thread to the writing thread in order. The
// producer ends with either a summary or an error.
class BatchQueue {
 public:
  // Blocks while the queue is full; returns false when cancelled.
  bool push(Batch batch) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return cancelled_ || bytes_ < kQueueBytes || batches_.empty(); });
    if (cancelled_) return false;
    bytes_ += batch.bytes;
    batches_.push_back(std::move(batch));
    ready_.notify_one();
    return true;
  }
  void finish(ParseSummary summary) {
    std::lock_guard lock(mutex_);
    summary_ = std::move(summary);
    done_ = true;
    ready_.notify_one();
  }
  void fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    error_ = error;
    done_ = true;
    ready_.notify_one();
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    space_.notify_all();
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  // Takes the next batch; returns false at the end (then summary() or the
  // producer's error applies).
  bool pop(Batch& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !batches_.empty() || done_; });
    if (batches_.empty()) return false;
    out = std::move(batches_.front());
    batches_.pop_front();
    bytes_ -= out.bytes;
    space_.notify_one();
    return true;
  }
  ParseSummary summary() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    return summary_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<Batch> batches_;
  std::size_t bytes_ = 0;
  bool done_ = false;
  bool cancelled_ = false;
  ParseSummary summary_;
  std::exception_ptr error_;
};

std::string line_label(std::uint64_t number) { return " (capture line " + std::to_string(number) + ")"; }

[[noreturn]] void missing(const char* member, std::uint64_t number) {
  throw common::MissingKeyError("Missing member '" + std::string(member) + "'" + line_label(number));
}

bool is_json_integer(const JsonRef& v) { return v.is_integer(); }

// The line's members checked in order and turned into an ImportLine.
class LineParser {
 public:
  bool parse(std::string_view text, std::uint64_t number, ImportLine& out) {
    JsonRef record = nullptr;
    try {
      record = parser_.parse(text.data(), text.size(), true);
    } catch (const common::DecodeError& e) {
      throw common::DecodeError(std::string(e.what()) + line_label(number));
    } catch (const common::ParseError& e) {
      throw common::ParseError(std::string(e.what()) + line_label(number));
    }
    if (!record.is_object()) throw ValidationError("Collector line is not a JSON object" + line_label(number));

    auto kind = record.find("kind");
    if (!kind) missing("kind", number);
    auto received = record.find("receivedAt");
    if (!received) missing("receivedAt", number);
    if (!received->is_string()) {
      throw ValidationError("Invalid isoformat string: " + common::to_json_text(*received, common::json_form::kCompactAscii));
    }
    recording::parse_utc(received->get_string());
    auto mono = record.find("monotonicNs");
    if (!mono) missing("monotonicNs", number);
    auto ns = convert_monotonic_ns(*mono);
    if (!ns || !ns->fits) {
      throw ValidationError("monotonicNs does not convert to a 64-bit integer: " +
                            common::to_json_text(*mono, common::json_form::kCompactAscii) + line_label(number));
    }
    if (summary_.have_end) throw ValidationError("Data after collector end record");

    const bool kind_is_string = kind->is_string();
    const std::string_view k = kind_is_string ? kind->get_string() : std::string_view();
    if (!have_start_) {
      auto format = record.find("format");
      if (!kind_is_string || k != "start" || !format || !format->is_string() ||
          format->get_string() != CAPTURE_FORMAT) {
        throw ValidationError("Unsupported collector format or missing start");
      }
      auto target = record.find("target");
      if (!target) missing("target", number);
      out.start = std::make_unique<StartInfo>();
      out.start->target = common::to_ordered_json(*target);
      auto upstream = record.find("upstreamCommit");
      if (upstream && upstream->is_null()) {
        out.start->upstream_commit_null = true;
      } else if (upstream) {
        out.start->upstream_commit = upstream->is_string()
                                         ? std::string(upstream->get_string())
                                         : common::to_json_text(*upstream, common::json_form::kCompactAscii);
      }
      have_start_ = true;
    } else if (kind_is_string && k == "start") {
      throw ValidationError("Multiple collector sessions");
    }

    std::optional<JsonRef> states;
    if (kind_is_string && k == "states") {
      states = record.find("playerStates");
      if (!states) missing("playerStates", number);
      if (!states->is_array()) throw ValidationError("Invalid collector states");
      bool valid = true;
      states->for_each_item([&](const JsonRef& s) {
        if (!valid) return;
        if (!s.is_object()) {
          valid = false;
          return;
        }
        auto id = s.find("athleteId");
        valid = id && is_json_integer(*id);
      });
      if (!valid) throw ValidationError("Invalid collector states");
      ++summary_.state_frames;
      summary_.observations += static_cast<std::int64_t>(states->size());
    }

    out.number = number;
    out.received_at.assign(received->get_string());
    out.monotonic_ns = ns->value;
    auto source = record.find("source");
    if (!source) {
      out.transport = "collector";
    } else if (source->is_null()) {
      out.transport.reset();
    } else if (source->is_string()) {
      out.transport = std::string(source->get_string());
    } else {
      out.transport = common::to_json_text(*source, common::json_form::kCompactAscii);
    }
    if (states) {
      out.event = "states";
    } else {
      out.event = "collector/";
      if (kind_is_string) {
        out.event.append(k);
      } else {
        out.event += common::to_json_text(*kind, common::json_form::kCompactAscii);
      }
    }
    write_raw_text(text, record, states, number, out.raw_text, scratch_);
    if (kind_is_string && k == "profiles") {
      out.is_profiles = true;
      out.profiles_line.assign(text);
    }
    if (kind_is_string && k == "end") {
      summary_.have_end = true;
      summary_.end_received_at = out.received_at;
      auto reason = record.find("reason");
      std::string_view r = reason && reason->is_string() ? reason->get_string() : std::string_view();
      summary_.status = r == "duration_complete" ? "complete" : r == "user_stop" ? "cancelled" : "failed";
    }
    return true;
  }

  const ParseSummary& summary() const { return summary_; }

 private:
  common::JsonParser parser_;
  std::string scratch_;
  bool have_start_ = false;
  ParseSummary summary_;
};

std::unique_ptr<common::ByteSource> open_capture(const std::filesystem::path& source) {
  const std::string name = common::path_text(source.filename());
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".zst") == 0) {
    return std::make_unique<ZstdSource>(source);
  }
  return std::make_unique<common::FileSource>(source);
}

void produce(const std::filesystem::path& source, BatchQueue& queue) {
  Batch batch;
  try {
    auto input = open_capture(source);
    common::CountingSource counted(*input);
    common::LineReader reader(counted);
    LineParser parser;
    std::string_view text;
    while (reader.next(text)) {
      if (reader.too_long()) {
        throw ValidationError("Collector line is longer than " + std::to_string(reader.max_line_bytes()) +
                              " bytes" + line_label(reader.line_number()));
      }
      ImportLine line;
      parser.parse(text, reader.line_number(), line);
      batch.bytes += line.raw_text.size() + line.profiles_line.size() + 256;
      batch.lines.push_back(std::move(line));
      if (batch.bytes >= kBatchBytes) {
        batch.source_bytes = counted.count();
        if (!queue.push(std::move(batch))) return;
        batch = Batch{};
      }
    }
    batch.source_bytes = counted.count();
    if (!batch.lines.empty() && !queue.push(std::move(batch))) return;
    queue.finish(parser.summary());
  } catch (...) {
    // The lines before the failing one are still written, in order.
    if (!batch.lines.empty() && !queue.push(std::move(batch))) return;
    queue.fail(std::current_exception());
  }
}

// Leading and trailing white space removed, as for names everywhere.
std::string trimmed(std::string_view s) { return std::string(common::trim_white_space(s)); }

std::optional<double> usable_weight(const std::optional<JsonRef>& value) {
  if (!value || !value->is_number()) return std::nullopt;
  double w = value->get_double();
  if (!std::isfinite(w) || !(w > 0.0)) return std::nullopt;
  return w;
}

// The writing side: owns the database writer; runs on the calling thread.
class Writer {
 public:
  Writer(recording::RecorderStorage& storage, const std::string& label, std::shared_future<std::string> digest,
         const std::string& source_file)
      : storage_(storage), label_(label), digest_(std::move(digest)), source_file_(source_file) {}

  void write(ImportLine& line) {
    if (line.start) create_session(*line.start, line.received_at);
    if (line.is_profiles) upsert_riders(line);
    if (!line.transport) {
      throw common::DatabaseError("NOT NULL constraint failed: raw_events.transport");
    }
    storage_.store_raw_event(session_id_, line.received_at, line.monotonic_ns, *line.transport, line.raw_text,
                             std::string_view("collector"), std::string_view(line.event));
  }

  std::int64_t session_id() const { return session_id_; }

 private:
  void create_session(const StartInfo& start_info, std::string_view started_at) {
    ordered_json config = ordered_json::object();
    config["collectorTarget"] = start_info.target;
    config["source_sha256"] = digest_.get();
    config["source_file"] = source_file_;
    config["adapter"] = COLLECTOR_ADAPTER;
    session_id_ = storage_.create_session(started_at, "collector://local", 1.0, label_, config,
                                          ordered_json::array());
    auto update = storage_.connection().prepare(
        "UPDATE recording_sessions SET adapter_protocol_revision = ?, verified_upstream_commit = ? WHERE id = ?");
    update.bind(1, std::string_view(COLLECTOR_ADAPTER));
    if (start_info.upstream_commit_null) {
      update.bind_null(2);
    } else {
      const std::string commit = start_info.upstream_commit ? *start_info.upstream_commit : "unknown";
      update.bind(2, commit);
    }
    update.bind(3, session_id_);
    update.run();
  }

  void upsert_riders(const ImportLine& line) {
    JsonRef record = parser_.parse(line.profiles_line);
    auto profiles = record.find("profiles");
    if (!profiles || profiles->is_null()) return;
    if (!profiles->is_array()) throw ValidationError("Invalid collector profile");
    std::vector<JsonRef> entries;
    profiles->for_each_item([&](const JsonRef& e) { entries.push_back(e); });
    for (const JsonRef& entry : entries) {
      if (!entry.is_object()) throw ValidationError("Invalid collector profile");
      auto id = entry.find("athleteId");
      auto name = entry.find("name");
      if (!id || !id->is_integer() || !name || !name->is_string()) throw ValidationError("Invalid collector profile");
      std::string clean = trimmed(name->get_string());
      if (clean.empty()) throw ValidationError("Invalid collector profile");
      if (id->kind() != JsonKind::Int64) {
        throw ValidationError("Rider id does not fit a 64-bit integer (capture line " + std::to_string(line.number) + ")");
      }
      recording::Rider rider;
      rider.rider_id = id->get_int64();
      rider.name = std::move(clean);
      auto weight_kg = entry.find("weight_kg");
      rider.weight_kg = weight_kg && !weight_kg->is_null() ? usable_weight(weight_kg) : usable_weight(entry.find("weight"));
      storage_.upsert_rider(session_id_, rider, line.received_at, entry);
    }
  }

  recording::RecorderStorage& storage_;
  const std::string& label_;
  std::shared_future<std::string> digest_;
  std::string source_file_;
  common::JsonParser parser_;
  std::int64_t session_id_ = 0;
};

}  // namespace

nlohmann::ordered_json prepare_collector(const std::filesystem::path& source,
                                         const std::filesystem::path& destination, const std::string& name,
                                         const common::ByteProgress& progress) {
  ImportOptions options;
  options.progress = progress;
  return prepare_collector(source, destination, name, options);
}

nlohmann::ordered_json prepare_collector(const std::filesystem::path& source,
                                         const std::filesystem::path& destination, const std::string& name,
                                         const ImportOptions& options) {
  const common::ByteProgress& progress = options.progress;
  // The source must be readable before anything is created.
  { common::FileSource probe(source); }

  // Step 1 runs beside the parsing: the digest is needed only when the
  // session is created (and the queue bounds how far parsing runs ahead).
  // A digest the caller took just before stands for it.
  std::packaged_task<std::string()> digest_task([source, known = options.source_sha256] {
    return known ? *known : common::digest_file(source).sha256;
  });
  std::shared_future<std::string> digest = digest_task.get_future().share();

  if (!destination.parent_path().empty()) std::filesystem::create_directories(destination.parent_path());
  { common::OutputFile created(destination); created.close(); }

  std::thread digest_thread;
  if (options.source_sha256) {
    digest_task();
  } else {
    digest_thread = std::thread(std::move(digest_task));
  }
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } digest_joiner{digest_thread};

  recording::StorageOptions storage_options;
  storage_options.cache_size_kib = kCacheKiB;
  storage_options.page_size_bytes = kPageBytes;
  recording::RecorderStorage storage(destination, storage_options);
  // Staying in WAL journaling is only slower, so a refusal is not an error.
  set_journal_mode(storage.connection(), kBulkJournalMode);

  BatchQueue queue;
  std::thread producer(produce, source, std::ref(queue));
  ParseSummary summary;
  try {
    Writer writer(storage, name, digest, common::path_text(source.filename()));
    Batch batch;
    while (queue.pop(batch)) {
      for (ImportLine& line : batch.lines) writer.write(line);
      if (progress) progress(batch.source_bytes);
    }
    producer.join();
    summary = queue.summary();
    if (options.lines_done) options.lines_done();
    if (!summary.have_end || summary.observations == 0) {
      throw ValidationError("Capture is unfinished or has no observations");
    }
    const common::StreamDigest after = common::digest_file(source);
    if (after.sha256 != digest.get()) throw ValidationError("Capture changed during preparation");
    if (options.digest_after) options.digest_after(after);
    storage.finish_session(writer.session_id(), summary.end_received_at, summary.status);
    storage.commit();
    return_to_wal(storage);
    bool busy = true;
    {
      auto checkpoint = storage.connection().prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      busy = !checkpoint.step() || checkpoint.column_int64(0) != 0;
    }
    if (busy) throw ValidationError("Could not finalize imported recording: SQLite WAL checkpoint is busy");
    storage.close();
  } catch (...) {
    queue.cancel();
    if (producer.joinable()) producer.join();
    // What was written stays committed, in a file in WAL journaling as
    // after any other failure of the writer.
    try {
      storage.commit();
      return_to_wal(storage);
    } catch (...) {
    }
    try {
      storage.close();
    } catch (...) {
    }
    throw;
  }

  recording::recording(destination, std::nullopt,
                       [](recording::Connection&, const recording::SessionRow&, const std::string&) {});

  ordered_json out = ordered_json::object();
  out["file"] = common::path_text(destination.filename());
  out["adapter"] = COLLECTOR_ADAPTER;
  out["state_frames"] = summary.state_frames;
  out["observations"] = summary.observations;
  out["source_sha256"] = digest.get();
  return out;
}

}  // namespace vantor::capture
