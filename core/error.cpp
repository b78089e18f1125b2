/*
 * Builds Error values whose text is already complete.
 */
#include "core/error.hpp"

#include <cstring>

namespace kestrova {

Error Error::wrap(const std::string& prefix, const Error& c) {
    // An empty c still gives a non-empty text, which counts as a failure, so test c before
    // wrapping.
    Error e(prefix + ": " + c.text);
    e.cause = std::make_shared<const Error>(c);
    return e;
}

Error Error::fromErrno(const std::string& prefix, int err) {
    if (err < 0) err = -err;
    std::string msg = std::strerror(err);
    return Error(prefix.empty() ? msg : prefix + ": " + msg);
}

}  // namespace kestrova
