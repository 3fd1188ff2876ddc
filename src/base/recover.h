// The recovering runners of background work. A crash (an exception) inside a task must
// neither stop the hub nor end the work silently: RunRecovered runs one piece of work
// and turns a crash into one error line in the log, and KeepRunning runs a long-lived
// function and starts it again, after a pause, every time it crashes.
//
// The log line is "recovered from a panic" with the keys "in" (the work's name), "panic"
// (the exception's text, or its type when it has none) and "stack" (the call stack of
// the runner at the catch, innermost frame first). Crashes that are not exceptions
// (a bad memory access) cannot be caught here.
//
// Both runners keep no state and run the work on the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"

namespace tarvel::base {

// The pause between a crash of a KeepRunning task and its next start.
inline constexpr std::chrono::milliseconds kRestartDelay{5000};

// Runs fn once. Returns true when it crashed (the crash is logged), false when it
// returned normally.
bool RunRecovered(const Logger& log, std::string_view name, const std::function<void()>& fn);

// Runs fn(ctx) under RunRecovered until it returns normally or ctx ends; after each
// crash waits restart_delay (or until ctx ends) before the next run. Returns at once,
// running nothing, when ctx has already ended.
void KeepRunning(const Context& ctx, const Logger& log, std::string_view name,
                 const std::function<void(const Context&)>& fn,
                 std::chrono::milliseconds restart_delay = kRestartDelay);

// Runs fn; returns the text of an exception that escaped it (the "panic" text above), or
// none when it returned normally. For the catching edges that answer a crash themselves
// (the HTTP server's stages, the hub's crash-recovery step).
std::optional<std::string> CrashText(const std::function<void()>& fn);

// The current call stack as text, one frame a line, innermost first, without the
// frames of this function.
std::string StackText();

}  // namespace tarvel::base
