#include "app/engine/live_follower.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/testing/app_env.h"
#include "capture/inspect.h"
#include "capture/test_captures.h"
#include "common/testing/environment.h"

namespace vantor::app {
namespace {

namespace fs = std::filesystem;
using capture::testing::CaptureBuilder;
using capture::testing::TempDir;
using nlohmann::ordered_json;
using testing::wait_until;

// An engine whose end the test decides.
class FakeEngine : public EngineProcess {
 public:
  std::atomic<bool> exited{false};
  void write_line(std::string_view) override {}
  void close_input() noexcept override {}
  std::size_t read(char*, std::size_t) override { return 0; }
  int wait() override { return 0; }
  bool has_exited() noexcept override { return exited.load(); }
  void kill() noexcept override { exited = true; }
};

// Appends bytes to the capture as the engine does, flushing each piece.
void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class LiveFollowerTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path capture = dir.path() / "capture.jsonl";
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
  std::shared_ptr<LogSink> log = std::make_shared<LogSink>(nullptr);
  std::vector<Event> taken;
  std::atomic<std::uint64_t> free_bytes{std::uint64_t{1} << 40};

  LiveHealthSettings settings() {
    LiveHealthSettings s;
    s.tick = std::chrono::milliseconds(20);
    s.clock_rate = 0;  // capture time only
    s.run = 7;
    s.free_space = [this](const fs::path&) { return std::optional<std::uint64_t>(free_bytes.load()); };
    return s;
  }
  void drain() {
    while (auto e = events->try_take()) taken.push_back(*e);
  }
  // The latest health event's value, after waiting for one that matches.
  ordered_json wait_health(const std::function<bool(const ordered_json&)>& match) {
    ordered_json found;
    EXPECT_TRUE(wait_until([&] {
      drain();
      for (const auto& e : taken) {
        if (e.kind == "health" && match(e.value)) found = e.value;
      }
      return !found.is_null();
    }));
    return found;
  }
  std::vector<std::string> raised() {
    drain();
    std::vector<std::string> out;
    for (const auto& e : taken) {
      if (e.kind == "health")
        for (const auto& t : e.value["raised"]) out.push_back(t.get<std::string>());
    }
    return out;
  }
  ordered_json summary() {
    ordered_json found;
    EXPECT_TRUE(wait_until([&] {
      drain();
      for (const auto& e : taken) {
        if (e.kind == "health_summary") found = e.value;
      }
      return !found.is_null();
    }));
    return found;
  }
};

TEST_F(LiveFollowerTest, FollowsACaptureWrittenInPiecesAndEndsWithTheWholeFilesReport) {
  auto follower = LiveFollower::start(capture, dir.path(), engine, settings(), events, log);
  // The capture does not exist yet: the follower waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  CaptureBuilder b;
  b.start();
  for (int i = 1; i <= 30; ++i) {
    if (i < 5 || i > 20) b.target_at(i, i * 1000);  // the target is away from 5 to 20 s
    b.states(i + 0.5, ordered_json::array({{{"athleteId", 7}, {"worldTime", i}}}));
  }
  b.raw("{\"kind\":\"states\",\"playerStates\":[{\"athleteId\":42,\"wor");  // a malformed line
  b.end(31, "user_stop");
  const std::string text = b.text();
  // Written in pieces cut inside lines (at a third of each line and at its
  // end, the line end sometimes in the next piece), each looked at by the
  // follower before the next is written.
  std::size_t written = 0;
  auto write_up_to = [&](std::size_t to) {
    if (to <= written) return;
    append(capture, std::string_view(text).substr(written, to - written));
    written = to;
    wait_health([&](const ordered_json& v) { return v["captureBytes"] == written; });
  };
  // (The follower reports once a line is readable: the start line first.)
  append(capture, text.substr(0, text.find('\n') + 1));
  written = text.find('\n') + 1;
  for (std::size_t line = written; line < text.size();) {
    const std::size_t end = text.find('\n', line);
    write_up_to(line + (end - line) / 3);
    write_up_to(end + (line % 2));  // the LF in this piece or the next
    line = end + 1;
  }
  write_up_to(text.size());
  engine->exited = true;
  const ordered_json s = summary();
  EXPECT_EQ(s["run"], 7);
  EXPECT_EQ(s["report"], capture::inspect_capture(capture));
  EXPECT_TRUE(follower->wait_finished(std::chrono::seconds(5)));

  // The target warning and the malformed warning were raised once each.
  const auto r = raised();
  EXPECT_EQ(std::count(r.begin(), r.end(), health_notice_text(HealthWarning::TargetUnseen)), 1);
  EXPECT_EQ(std::count(r.begin(), r.end(), health_notice_text(HealthWarning::MalformedLines)), 1);
  EXPECT_EQ(std::count(r.begin(), r.end(), health_notice_text(HealthWarning::FeedStalled)), 0);
  for (const auto& e : taken) {
    if (e.kind == "health") {
      EXPECT_EQ(e.value["run"], 7);
    }
  }
}

TEST_F(LiveFollowerTest, TargetWarningClearsAndTheLineSaysSo) {
  auto follower = LiveFollower::start(capture, dir.path(), engine, settings(), events, log);
  append(capture, CaptureBuilder().start().target_at(1, 1000).states(12, ordered_json::array({{{"athleteId", 7}}})).text());
  const ordered_json warned = wait_health([](const ordered_json& v) { return v["amber"] == true; });
  EXPECT_NE(warned["line"].get<std::string>().find("Målåkaren har inte synts på 11 s"), std::string::npos)
      << warned["line"];
  EXPECT_EQ(warned["targetSeen"], false);
  // The open capture does not keep it from being renamed (on Windows too:
  // it is open with delete sharing), and the engine keeps appending.
  fs::rename(capture, dir.path() / "moved.jsonl");
  fs::rename(dir.path() / "moved.jsonl", capture);
  append(capture, CaptureBuilder().target_at(13, 13000).text());
  const ordered_json back = wait_health([](const ordered_json& v) {
    return v["line"].get<std::string>().find("Målåkaren syns igen") != std::string::npos;
  });
  EXPECT_EQ(back["amber"], false);
  EXPECT_EQ(back["targetSeen"], true);
  EXPECT_EQ(raised(), (std::vector<std::string>{health_notice_text(HealthWarning::TargetUnseen)}));
  follower->engine_ended();
  EXPECT_TRUE(summary()["report"].is_object());
}

TEST_F(LiveFollowerTest, LowDiskSpaceAtTheCurrentRate) {
  LiveHealthSettings s = settings();
  s.clock_rate = 1.0;
  s.rate_span = std::chrono::milliseconds(1000);
  auto follower = LiveFollower::start(capture, dir.path(), engine, s, events, log);
  append(capture, CaptureBuilder().start().target_at(0.5, 1).text());
  // Written at about 2 KB a second of wall time for over a second: an hour
  // needs about 7 MB, and only 1 MB is free.
  free_bytes = 1'000'000;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1600);
  double at = 1;
  while (std::chrono::steady_clock::now() < until) {
    at += 0.1;
    CaptureBuilder b;
    b.target_at(at, at * 1000);
    append(capture, b.text() + b.text());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const ordered_json v = wait_health([](const ordered_json& v) { return v["amber"] == true; });
  EXPECT_NE(v["line"].get<std::string>().find("Lite diskutrymme: 1,0 MB kvar"), std::string::npos) << v["line"];
  EXPECT_EQ(raised(), (std::vector<std::string>{health_notice_text(HealthWarning::LowDiskSpace)}));
  follower->cancel();
  EXPECT_TRUE(follower->wait_finished(std::chrono::seconds(5)));
  drain();
  for (const auto& e : taken) EXPECT_NE(e.kind, "health_summary");  // cancelled: no summary
}

TEST_F(LiveFollowerTest, ACaptureThatNeverAppearsEndsWithoutAReport) {
  auto follower = LiveFollower::start(capture, dir.path(), engine, settings(), events, log);
  engine->exited = true;
  EXPECT_TRUE(summary()["report"].is_null());
}

TEST_F(LiveFollowerTest, ClockRateFromTheEnvironment) {
  struct Case {
    const char* value;
    double rate;
  };
  for (const Case& c : {Case{nullptr, 1.0}, Case{"20", 20.0}, Case{" max ", 0.0}, Case{"fast", 1.0}, Case{"-3", 1.0}}) {
    common::testing::set_environment("VANTOR_SIM_TIME_SCALE",
                                     c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(clock_rate_from_environment(), c.rate) << (c.value ? c.value : "unset");
  }
  common::testing::set_environment("VANTOR_SIM_TIME_SCALE", std::nullopt);
}

}  // namespace
}  // namespace vantor::app
