#include "common/platform/thread_priority.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace vantor::common {

namespace {

// The thread's priority before it was first lowered; unset while it is at
// the priority it started with.
thread_local bool lowered = false;
thread_local int original_priority = THREAD_PRIORITY_NORMAL;

}  // namespace

bool set_current_thread_priority(ThreadPriority priority) noexcept {
  HANDLE self = ::GetCurrentThread();
  if (priority == ThreadPriority::kBackground) {
    if (lowered) return true;
    const int current = ::GetThreadPriority(self);
    if (current == THREAD_PRIORITY_ERROR_RETURN) return false;
    if (current > THREAD_PRIORITY_LOWEST && !::SetThreadPriority(self, THREAD_PRIORITY_LOWEST)) return false;
    original_priority = current;
    lowered = true;
    return true;
  }
  if (!lowered) return true;
  if (!::SetThreadPriority(self, original_priority)) return false;
  lowered = false;
  return true;
}

}  // namespace vantor::common
