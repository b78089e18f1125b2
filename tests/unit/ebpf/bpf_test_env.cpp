/*
 * Puts the capture program into the kernel and runs it on crafted frames for the kernel tests.
 * loadForTest must come first: it stops at the first obstacle and returns it as text, while an
 * empty string means objs is loaded and its port filter set. runXdp then takes the program from
 * those objects.
 */
#include "bpf_test_env.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kestrova::testing {

std::string loadForTest(bpfObjects& objs, uint16_t port) {
    if (geteuid() != 0) return "needs root to load BPF programs";
    if (Error e = removeMemlock()) return "memlock: " + e.str();
    if (Error e = loadBpfObjects(objs)) {
        // A kernel that runs XDP programs but refuses this one (the verifier) is a
        // fault of the program, not a reason to skip.
        if (libbpf_probe_bpf_prog_type(BPF_PROG_TYPE_XDP, nullptr) == 1)
            ADD_FAILURE() << "the kernel refused the capture program: " << e.str();
        return "BPF unavailable: " + e.str();
    }
    const uint16_t ports[] = {port};
    if (Error e = setFilterPorts(objs.maps.FilterPorts, ports)) return "filter_ports: " + e.str();
    return {};
}

TestRun runXdp(const BpfProgram& prog, std::span<const uint8_t> frame, uint32_t repeat) {
    TestRun r;
    r.out.assign(frame.size() + 256, 0);
    LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(), .data_out = r.out.data(),
                .data_size_in = static_cast<uint32_t>(frame.size()), .data_size_out = static_cast<uint32_t>(r.out.size()),
                .repeat = static_cast<int>(repeat));
    r.err = bpf_prog_test_run_opts(prog.fd, &opts);
    r.retval = opts.retval;
    // On success the kernel has put the real output length into data_size_out, so the 256 spare
    // bytes are cut off; a failed run leaves out empty.
    r.out.resize(r.err == 0 ? opts.data_size_out : 0);
    return r;
}

}  // namespace kestrova::testing
