// The capture driver: loads and attaches the kernel program, wires the analysis
// pipeline and runs the ring read loop until the root context is cancelled.
#pragma once

#include <cstdint>

#include "core/context.hpp"

namespace kestrova {

void StarteBPFCapturesAll(Context& root, CancelFunc cancel, uint16_t port);

}  // namespace kestrova
