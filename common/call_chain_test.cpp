#include "common/call_chain.h"

#include "common/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantor::common {
namespace {

// Each step does some work after its call, so that an optimised build keeps
// its frame instead of turning the call into a jump.
volatile int sink = 0;

constexpr int kThrowLine = __LINE__ + 3;  // the line of the throw below
[[gnu::noinline]] int fail_in_helper(int value) {
  if (value > 0) {
    throw ValidationError("helper failed");
  }
  return sink;
}

// Small enough to be inlined; its call must still show as a call of its own.
inline int inlined_step(int value) { return fail_in_helper(value) + sink; }

[[gnu::noinline]] int outer_step(int value) { return inlined_step(value) + sink; }

struct Worker {
  template <typename T>
  [[gnu::noinline]] T run(T value) const {
    auto step = [value] { return outer_step(static_cast<int>(value)) + sink; };
    return step() + sink;
  }
};

std::vector<std::string> function_names(const std::vector<CallFrame>& frames) {
  std::vector<std::string> names;
  for (const auto& frame : frames) names.push_back(frame.function);
  return names;
}

TEST(CallChain, ErrorRecordsWhereItWasThrownWithFileLineAndInlinedCalls) {
#ifdef _WIN32
  GTEST_SKIP() << "call chains are named from debug information through libbacktrace, not in the Windows build";
#endif
  try {
    Worker().run<long>(sink + 1);
    FAIL() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "helper failed");
    auto frames = e.call_chain().frames();
    auto names = function_names(frames);
    auto thrower = std::find(names.begin(), names.end(), "fail_in_helper");
    ASSERT_NE(thrower, names.end()) << ::testing::PrintToString(names);
    const CallFrame& throw_frame = frames[static_cast<std::size_t>(thrower - names.begin())];
    EXPECT_EQ(throw_frame.line, kThrowLine);
    EXPECT_TRUE(throw_frame.file.ends_with("common/call_chain_test.cpp")) << throw_frame.file;
    // The callers follow outward in order, each under its own bare name, the
    // inlined step and the lambda included.
    // The template argument is spelt as the compiler's debug information
    // spells it: "long int" (GCC) or "long" (clang).
    std::vector<std::string> callers(thrower, std::find(thrower, names.end(), "TestBody") + 1);
    if (callers.size() > 4 && callers[4] == "run<long>") callers[4] = "run<long int>";
    EXPECT_EQ(callers, (std::vector<std::string>{"fail_in_helper", "inlined_step", "outer_step",
                                                 "operator()", "run<long int>", "TestBody"}));
  }
}

TEST(CallChain, CopiesOfAnErrorShareItsChain) {
#ifdef _WIN32
  GTEST_SKIP() << "call chains are named from debug information through libbacktrace, not in the Windows build";
#endif
  try {
    outer_step(sink + 1);
  } catch (const Error& e) {
    Error copy = e;
    IoError other("other", std::make_error_code(std::errc::io_error));
    EXPECT_EQ(copy.call_chain().frames(), e.call_chain().frames());
    EXPECT_NE(other.call_chain().frames(), e.call_chain().frames());
  }
}

TEST(CallChain, EmptyChainHasNoFrames) {
  CallChain chain;
  EXPECT_TRUE(chain.empty());
  EXPECT_TRUE(chain.frames().empty());
}

}  // namespace
}  // namespace vantor::common
