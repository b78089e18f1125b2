#include "bpf_test_env.hpp"

#include <bpf/bpf.h>
#include <unistd.h>

namespace kestrova::testing {

std::string loadForTest(bpfObjects& objs, uint16_t port) {
    if (geteuid() != 0) return "needs root to load BPF programs";
    if (Error e = removeMemlock()) return "memlock: " + e.str();
    if (Error e = loadBpfObjects(objs, nullptr)) return "BPF unavailable: " + e.str();
    uint32_t key = 0;
    if (Error e = objs.maps.FilterPort.Update(&key, &port, BPF_ANY)) return "filter_port: " + e.str();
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
    r.out.resize(r.err == 0 ? opts.data_size_out : 0);
    return r;
}

}  // namespace kestrova::testing
