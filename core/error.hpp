// The one failure value of the system's libraries. A function that can fail returns an
// Error (empty: it did not fail) and hands any result through an out parameter; it
// never ends the process. Only the program's entry point and the capture driver turn
// an Error into an exit, through the orderly exit path of core/exit.
//
// The text is what the operator reads, complete: a wrapping error's text already holds
// its cause's text ("prefix: cause"), and the cause stays reachable for code that must
// tell one failure from another.
#pragma once

#include <memory>
#include <string>

namespace kestrova {

struct Error {
    std::string text;
    std::shared_ptr<const Error> cause;

    Error() = default;
    explicit Error(std::string t) : text(std::move(t)) {}
    // "prefix: %w" - the text reads prefix followed by the cause's text.
    static Error wrap(const std::string& prefix, const Error& c);
    // Text of a negative errno as returned by libbpf and the kernel (a positive errno
    // reads the same); "prefix: text", or the text alone when prefix is empty.
    static Error fromErrno(const std::string& prefix, int negErrOrErrno);

    explicit operator bool() const { return !text.empty(); }
    const std::string& str() const { return text; }
};

}  // namespace kestrova
