#include "common/call_chain.h"

#include "common/errors.h"
#include "common/text.h"

#if __has_include(<backtrace.h>)
#define VANTOR_HAVE_LIBBACKTRACE 1
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <backtrace.h>
#endif

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include <mutex>
#include <string_view>

namespace vantor::common {

namespace {

// Deep enough for any chain from a handler down to a throw in this program.
constexpr std::size_t kMaxFrames = 128;

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_'; }

// The function's own name from a demangled name: without its scope, its
// parameter list, its qualifiers and a return type. The debug information
// names some functions with their scope and parameters and others (inlined
// calls, member functions) with their bare name; this makes them alike.
//   "vantor::common::IoError::from_errno(int, std::string const&)" -> "from_errno"
//   "f()::{lambda()#1}::operator()() const"                      -> "operator()"
//   "void vantor::read<int>(int)"                                  -> "read<int>"
std::string own_name(std::string_view name) {
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view tail : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (ends_with(name, tail)) {
        name.remove_suffix(tail.size());
        stripped = true;
      }
    }
  }
  // The parameter list is the last bracketed group.
  if (ends_with(name, ")")) {
    int depth = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
      char c = name[i];
      if (c == ')' || c == '>' || c == '}') ++depth;
      if (c == '(' || c == '<' || c == '{') --depth;
      if (depth == 0) {
        // "operator()" alone: the brackets are the operator's, not parameters.
        if (!ends_with(name.substr(0, i), "operator")) name = name.substr(0, i);
        break;
      }
    }
  }
  // An operator keeps its symbol, which may hold brackets of its own. Only
  // an operator outside brackets counts: clang names a function template by
  // its arguments, which may name a lambda inside some operator().
  std::size_t op = std::string_view::npos;
  for (std::size_t i = 0, depth = 0; i < name.size(); ++i) {
    if (depth == 0 && name.compare(i, 8, "operator") == 0 &&
        (i == 0 || (i >= 2 && name.substr(i - 2, 2) == "::")) &&
        (i + 8 == name.size() || !is_name_char(name[i + 8]))) {
      op = i;
      i += 8;
      // Step over the operator's symbol so that its brackets are not counted.
      if (name.compare(i, 2, "()") == 0) {
        i += 1;
      } else {
        while (i < name.size() && std::string_view("<>=!+-*/%^&|~[],").find(name[i]) != std::string_view::npos) ++i;
        --i;
      }
      continue;
    }
    const char c = name[i];
    if (c == '(' || c == '<' || c == '{') ++depth;
    if ((c == ')' || c == '>' || c == '}') && depth > 0) --depth;
  }
  if (op != std::string_view::npos) return std::string(name.substr(op));
  // Otherwise the name starts after the last "::" or space outside brackets.
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == ')' || c == '>' || c == '}') ++depth;
    if (c == '(' || c == '<' || c == '{') --depth;
    if (depth == 0 && (c == ' ' || (c == ':' && i > 0 && name[i - 1] == ':'))) {
      return std::string(name.substr(i + 1));
    }
  }
  return std::string(name);
}

#ifdef VANTOR_HAVE_LIBBACKTRACE

// One symbolisation state for the whole process. libbacktrace never frees a
// state, so it is made once; all use of it is serialised by `symbol_mutex`.
std::mutex symbol_mutex;
backtrace_state* symbol_state = nullptr;
bool symbol_state_made = false;

void ignore_error(void*, const char*, int) {}

int add_frame(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  if (file == nullptr || *file == '\0') return 0;
  auto& out = *static_cast<std::vector<CallFrame>*>(data);
  out.push_back(CallFrame{file, line, function ? own_name(boost::core::demangle(function)) : ""});
  return 0;
}

void symbolise(const std::vector<std::uintptr_t>& pcs, std::vector<CallFrame>& out) {
  std::lock_guard lock(symbol_mutex);
  if (!symbol_state_made) {
    symbol_state_made = true;
    symbol_state = backtrace_create_state(nullptr, /*threaded=*/0, ignore_error, nullptr);
  }
  if (symbol_state == nullptr) return;
  for (std::uintptr_t pc : pcs) {
    // Every captured address is a return address: step back into the call
    // instruction so that the line is the call's, not the next statement's.
    backtrace_pcinfo(symbol_state, pc - 1, add_frame, ignore_error, &out);
  }
}

#else

void symbolise(const std::vector<std::uintptr_t>& pcs, std::vector<CallFrame>& out) {
  for (std::uintptr_t pc : pcs) {
    boost::stacktrace::frame frame(reinterpret_cast<const void*>(pc - 1));
    std::string file = frame.source_file();
    if (file.empty()) continue;
    out.push_back(
        CallFrame{std::move(file), static_cast<int>(frame.source_line()), own_name(frame.name())});
  }
}

#endif

}  // namespace

CallChain CallChain::capture(std::size_t skip) noexcept {
  CallChain chain;
  try {
    // The stacktrace's first frame is this function; skip it as well.
    boost::stacktrace::stacktrace trace(skip + 1, kMaxFrames);
    auto pcs = std::make_shared<std::vector<std::uintptr_t>>();
    pcs->reserve(trace.size());
    for (const auto& frame : trace) {
      pcs->push_back(reinterpret_cast<std::uintptr_t>(frame.address()));
    }
    chain.pcs_ = std::move(pcs);
  } catch (...) {
    chain.pcs_.reset();
  }
  return chain;
}

std::vector<CallFrame> CallChain::frames() const {
  std::vector<CallFrame> out;
  if (!empty()) symbolise(*pcs_, out);
  return out;
}

// Defined here rather than inline so that errors.h stays light: every error
// records where it was created, which is where it is thrown.
Error::Error(const std::string& message)
    : std::runtime_error(message), call_chain_(CallChain::capture(1)) {}

}  // namespace vantor::common
