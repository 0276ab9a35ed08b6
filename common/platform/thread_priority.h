// The scheduling priority of the calling thread, for work that may wait for
// a core while more urgent work of the same program runs.
//
// Background priority makes the thread give way: while other threads of the
// program (and, on Windows, of other programs at normal priority) want a
// core, it gets little of it; when a core is free it runs at full speed.
//
// Windows: SetThreadPriority with THREAD_PRIORITY_LOWEST, and back to the
// priority the thread had. Linux: the thread's own nice value (setpriority
// with its thread id) set to 19, and back to the value it had. Linux lets a
// thread raise its priority again only with the right to do so (root, or a
// RLIMIT_NICE that allows it); without it the thread stays at background
// priority, which, within the program's own scheduling group, still leaves
// it every core that the program's other threads do not use.
#pragma once

namespace vantor::common {

enum class ThreadPriority { kNormal, kBackground };

// Sets the calling thread's priority. kNormal restores the priority the
// thread had before its first change to kBackground (nothing to do when
// there was none). Returns false when the system refused the change; the
// priority is then as it was. Never throws.
bool set_current_thread_priority(ThreadPriority priority) noexcept;

}  // namespace vantor::common
