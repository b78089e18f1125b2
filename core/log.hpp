// Leveled logger on standard error. critical() writes at the fatal level, the level of
// a failure that ends the program; it never ends the process itself: the entry point
// and the capture driver do that through the orderly exit path (core/exit).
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
void criticalText(std::string_view msg);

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
void critical(const char* format, const Args&... args) {
    criticalText(fmt::sprintf(printfFormat(format), args...));
}

}  // namespace kestrova::log
