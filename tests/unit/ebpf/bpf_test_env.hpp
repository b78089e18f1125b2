// Loads the capture program for kernel tests, or says why it cannot.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "eBPF/bpf_bpfel.hpp"

namespace kestrova::testing {

// Empty when loaded; otherwise the reason to skip.
std::string loadForTest(bpfObjects& objs, uint16_t port);

struct TestRun {
    int err = 0;          // 0, or the negative errno of the run itself
    uint32_t retval = 0;  // the XDP action
    std::vector<uint8_t> out;
};
// Runs the program once (or `repeat` times) on a frame, as if received.
TestRun runXdp(const BpfProgram& prog, std::span<const uint8_t> frame, uint32_t repeat = 1);

}  // namespace kestrova::testing
