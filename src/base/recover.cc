/*
 * Turns an exception that escapes a function into text and an error log line, and restarts
 * long-lived work after it crashes. currentPanicText rethrows the exception being handled so it
 * can be matched by type, so it may only be called from inside a catch block; RunRecovered and
 * CrashText both call it from their catch-all. KeepRunning loops over RunRecovered, checking the
 * context before each run and pausing on it between crashes.
 */
#include "base/recover.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

namespace tarvel::base {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free; on a nonzero status the mangled
  // name is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The text of the exception being handled: what() for standard exceptions, otherwise
// the thrown type's name.
std::string currentPanicText() {
  try {
    // A bare throw rethrows the exception currently handled; outside a handler it would call
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    std::string what = e.what();
    // An empty what() falls back to the dynamic type's name.
    return what.empty() ? demangle(typeid(e).name()) : what;
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    // For example throw 42 gives "exception of type int".
    return type != nullptr ? "exception of type " + demangle(type->name()) : "unknown exception";
  }
}

}  // namespace

std::string StackText() {
  // Skip this function's own frame.
  boost::stacktrace::stacktrace trace(1, static_cast<std::size_t>(-1));
  std::ostringstream out;
  out << trace;
  return out.str();
}

std::optional<std::string> CrashText(const std::function<void()>& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (...) {
    return currentPanicText();
  }
}

bool RunRecovered(const Logger& log, std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
    return false;
  } catch (...) {
    std::string panic = currentPanicText();
    // Captured in the handler after unwinding, so it shows the runner's stack, not the throw
    // point.
    std::string stack = StackText();
    log.Error("recovered from a panic", {{"in", name}, {"panic", panic}, {"stack", stack}});
    return true;
  }
}

void KeepRunning(const Context& ctx, const Logger& log, std::string_view name,
                 const std::function<void(const Context&)>& fn,
                 std::chrono::milliseconds restart_delay) {
  for (;;) {
    // Checked before every run, so a context that has already ended runs nothing.
    if (ctx.Done()) return;
    bool crashed = RunRecovered(log, name, [&] { fn(ctx); });
    if (!crashed) return;
    // A false WaitFor means ctx ended during the pause, so no further run starts.
    if (!ctx.WaitFor(restart_delay)) return;
  }
}

}  // namespace tarvel::base
