// Orderly process end. Tasks that must finish before the process ends (the dashboard
// giving the terminal back, the last debug STATS line) register a waiter; exitProcess
// runs them, flushes the standard streams and ends the process without running static
// destructors, so no task still running can touch a destroyed object.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kestrova {

// waiter(deadline) should return once its task has finished or the deadline passed.
void registerExitWaiter(std::function<void(std::chrono::steady_clock::time_point)> waiter);
[[noreturn]] void exitProcess(int status);
// The same, and `lastWords` goes to standard error once every waiter has run (after
// the terminal is back, so nothing is lost on the dashboard's screen).
[[noreturn]] void exitProcess(int status, const std::string& lastWords);

}  // namespace kestrova
