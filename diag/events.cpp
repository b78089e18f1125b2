/*
 * Holds the process-wide decode failure counters, one per kind, starting at zero.
 */
#include "diag/events.hpp"

namespace kestrova {

std::array<std::atomic<int64_t>, decodeFailureNames.size()> dbgDecodeFailures{};

}  // namespace kestrova
