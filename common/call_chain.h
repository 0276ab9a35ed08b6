// Call chains: where in the code something happened.
//
// A CallChain is the list of return addresses of a thread's stack at the
// moment it was captured. Capturing is cheap (a few microseconds, no symbol
// lookup), so every project error records one when it is created. The
// addresses are turned into source positions only when someone asks for
// them (frames()), from the program's debug information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantor::common {

// One call of a symbolised call chain.
struct CallFrame {
  std::string file;  // source file as recorded in the debug information (may hold folders)
  int line = 0;      // 1-based line number
  // The function's own name, without its scope, parameters or qualifiers
  // ("from_errno", "TestBody"; "operator()" for a lambda's body). Template
  // arguments stay.
  std::string function;

  friend bool operator==(const CallFrame&, const CallFrame&) = default;
};

// An immutable, cheaply copied call chain (copies share the captured addresses).
class CallChain {
 public:
  // An empty chain.
  CallChain() noexcept = default;

  // Captures the calling thread's stack. The first frame is the function that
  // calls capture(), or `skip` frames further out. Never throws: when the
  // stack cannot be captured (out of memory) the chain is empty.
  // May be called from any thread.
  static CallChain capture(std::size_t skip = 0) noexcept;

  bool empty() const noexcept { return !pcs_ || pcs_->empty(); }

  // The chain as source positions, innermost call first. Calls that the
  // compiler inlined are listed as calls of their own. Frames for which the
  // debug information holds no source file (system libraries without debug
  // information) are left out, and so are calls that an optimised build turned
  // into jumps (tail calls), which leave no trace on the stack. Thread-safe;
  // takes a process-wide lock while it reads the debug information, which is
  // loaded on first use (a noticeable pause, up to a second, the first time).
  std::vector<CallFrame> frames() const;

 private:
  std::shared_ptr<const std::vector<std::uintptr_t>> pcs_;
};

}  // namespace vantor::common
