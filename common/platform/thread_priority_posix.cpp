#include "common/platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vantor::common {

namespace {

constexpr int kBackgroundNice = 19;

// The thread's nice value before it was first lowered; unset while it is at
// the priority it started with.
thread_local bool lowered = false;
thread_local int original_nice = 0;

}  // namespace

bool set_current_thread_priority(ThreadPriority priority) noexcept {
  // On Linux the nice value belongs to each thread, addressed by its id.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (priority == ThreadPriority::kBackground) {
    if (lowered) return true;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (nice == -1 && errno != 0) return false;
    if (nice < kBackgroundNice && ::setpriority(PRIO_PROCESS, tid, kBackgroundNice) != 0) return false;
    original_nice = nice;
    lowered = true;
    return true;
  }
  if (!lowered) return true;
  if (::setpriority(PRIO_PROCESS, tid, original_nice) != 0) return false;
  lowered = false;
  return true;
}

}  // namespace vantor::common
