/*
 * A mutex-guarded deque of events, oldest at the front. Each method holds the lock for its whole
 * body, so an answer from empty() may be outdated once it returns.
 */
#include "app/base/event_queue.h"

namespace vantor::app {

void EventQueue::put(std::string kind, nlohmann::ordered_json value) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{std::move(kind), std::move(value)});
}

std::optional<Event> EventQueue::try_take() {
  std::lock_guard lock(mutex_);
  // The emptiness check and the removal share one lock, so no other taker can empty the queue
  // between them.
  if (events_.empty()) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool EventQueue::empty() const {
  std::lock_guard lock(mutex_);
  return events_.empty();
}

}  // namespace vantor::app
