// Leveled logger on standard error. fatal() logs and ends the process with status 1
// at once: no clean-up registered by running code is run (the kernel releases
// whatever BPF objects we held, since nothing is pinned).
#pragma once

#include <fmt/core.h>
#include <fmt/printf.h>

#include <string>
#include <string_view>

namespace kestrova::log {

// The message texts use %v for "a value's natural text"; with printf-style
// formatting of strings that is %s.
std::string printfFormat(const char* format);

void infoText(std::string_view msg);
void warnText(std::string_view msg);
[[noreturn]] void fatalText(std::string_view msg);

// printf-style helpers: the system's message texts are printf formats.
template <class... Args>
void info(const char* format, const Args&... args) {
    infoText(fmt::sprintf(printfFormat(format), args...));
}
template <class... Args>
void warn(const char* format, const Args&... args) {
    warnText(fmt::sprintf(printfFormat(format), args...));
}
template <class... Args>
[[noreturn]] void fatal(const char* format, const Args&... args) {
    fatalText(fmt::sprintf(printfFormat(format), args...));
}

}  // namespace kestrova::log
