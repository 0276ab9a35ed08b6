// The queue that carries results from worker threads to the GUI thread.
//
// An unbounded first-in first-out queue of (kind, value) pairs. Worker
// threads (the engine reader, the save and upload workers) put; only the GUI
// thread takes, without ever waiting. Values are JSON values so that every
// kind carries what it needs: a text (`status`, `recording_started`,
// `failed`, `upload_done`), an integer (`stopped`), an object (`saved`,
// `upload_accepted`) or null (`upload_failed`).
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vantor::app {

struct Event {
  std::string kind;
  nlohmann::ordered_json value;
};

class EventQueue {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends an event. Any thread.
  void put(std::string kind, nlohmann::ordered_json value = nullptr);

  // Takes the oldest event, or nothing when the queue is empty. Never waits.
  std::optional<Event> try_take();

  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Event> events_;
};

}  // namespace vantor::app
