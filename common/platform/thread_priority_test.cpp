#include "common/platform/thread_priority.h"

#include <gtest/gtest.h>

#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vantor::common {
namespace {

// The calling thread's priority as the system reports it.
int system_priority() {
#ifdef _WIN32
  return ::GetThreadPriority(::GetCurrentThread());
#else
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
#endif
}

#ifdef _WIN32
constexpr int kBackground = THREAD_PRIORITY_LOWEST;
#else
constexpr int kBackground = 19;
#endif

TEST(ThreadPriority, BackgroundAndBackAgainOnTheCallingThreadOnly) {
  const int before = system_priority();
  int lowered = 0, restored = 0;
  bool restored_ok = false;
  std::thread worker([&] {
    EXPECT_TRUE(set_current_thread_priority(ThreadPriority::kBackground));
    lowered = system_priority();
    EXPECT_TRUE(set_current_thread_priority(ThreadPriority::kBackground));  // a second time changes nothing
    restored_ok = set_current_thread_priority(ThreadPriority::kNormal);
    restored = system_priority();
  });
  worker.join();
  EXPECT_EQ(lowered, kBackground);
  EXPECT_EQ(system_priority(), before) << "the thread that started the worker is not changed";
  // Raising it back may be refused on Linux to a thread without the right.
  if (restored_ok) {
    EXPECT_EQ(restored, before);
  } else {
    EXPECT_EQ(restored, kBackground);
  }
  EXPECT_TRUE(set_current_thread_priority(ThreadPriority::kNormal)) << "nothing to restore on an unchanged thread";
}

}  // namespace
}  // namespace vantor::common
