#include "eBPF/bpf_bpfel.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "record/capture_event.h"
#include "xdp_sttp.skel.h"

namespace kestrova {

BpfFd& BpfFd::operator=(BpfFd&& o) noexcept {
    // Without this test a self-move would close the descriptor and leave -1 behind.
    if (this != &o) {
        Close();
        fd = o.fd;
        // The source must give up the number, or its destructor would close the descriptor now
        // owned here.
        o.fd = -1;
    }
    return *this;
}

BpfFd::~BpfFd() { Close(); }

Error BpfFd::Close() {
    if (fd < 0) return {};
    int f = fd;
    fd = -1;  // never retried: after close() the number may already be reused
    if (::close(f) != 0) return Error::fromErrno("close", errno);
    return {};
}

Error BpfMap::Update(const void* key, const void* value, uint64_t flags) {
    if (bpf_map_update_elem(fd, key, value, flags) != 0) return Error::fromErrno("update map", errno);
    return {};
}

Error BpfMap::LookupPerCPUSum(uint32_t key, uint64_t& sum) const {
    // The kernel writes one 8-byte value for each possible CPU, not just those online, so a buffer
    // sized by the online count could be overrun.
    int n = libbpf_num_possible_cpus();
    if (n <= 0) return Error::fromErrno("possible cpus", n);
    std::vector<uint64_t> values(static_cast<size_t>(n));
    if (bpf_map_lookup_elem(fd, &key, values.data()) != 0) return Error::fromErrno("lookup map", errno);
    uint64_t s = 0;
    for (uint64_t v : values) s += v;  // unsigned wrap-around, as the counters are
    // The caller's sum is written only on success; a failed lookup leaves it as it was.
    sum = s;
    return {};
}

// Makes the map hold exactly the given ports. If it holds 5000 and 6000 and the list is 6000 and
// 7000, then 5000 is deleted, 6000 stays in place throughout and 7000 is added.
Error setFilterPorts(BpfMap& map, std::span<const uint16_t> ports) {
    if (ports.empty() || ports.size() > MAX_WATCHED_PORTS)
        return Error("between 1 and " + std::to_string(MAX_WATCHED_PORTS) + " ports can be watched");
    // Delete the ports no longer wanted first, so the map never overflows its room.
    std::vector<uint16_t> old;
    uint16_t key = 0, next = 0;
    // A null previous key asks for the first one. The keys are collected before any is deleted,
    // because asking a hash map for the key after a deleted one starts again at the beginning.
    const void* prev = nullptr;
    while (bpf_map_get_next_key(map.fd, prev, &next) == 0) {
        old.push_back(next);
        key = next;
        prev = &key;
    }
    for (uint16_t p : old) {
        bool kept = false;
        for (uint16_t q : ports) kept = kept || p == q;
        // ENOENT means the port is already gone, which is the wanted result.
        if (!kept && bpf_map_delete_elem(map.fd, &p) != 0 && errno != ENOENT)
            return Error::fromErrno("delete watched port", errno);
    }
    const uint8_t present = 1;
    for (uint16_t p : ports)
        if (Error e = map.Update(&p, &present, BPF_ANY)) return e;
    return {};
}

Error watchUdpPort(BpfMap& map, uint16_t port) {
    const uint8_t present = 1;
    if (bpf_map_update_elem(map.fd, &port, &present, BPF_ANY) == 0) return {};
    // A full hash map refuses a new key with E2BIG.
    if (errno == E2BIG) return Error("at most " + std::to_string(MAX_WATCHED_PORTS) + " UDP ports can be watched");
    return Error::fromErrno("watch UDP port", errno);
}

Error unwatchUdpPort(BpfMap& map, uint16_t port) {
    if (bpf_map_delete_elem(map.fd, &port) != 0 && errno != ENOENT) return Error::fromErrno("unwatch UDP port", errno);
    return {};
}

Error _BpfClose(std::initializer_list<BpfFd*> closers) {
    for (BpfFd* c : closers) {
        // The first failure ends the loop and leaves the later descriptors open. A second call
        // gets past the failed one, since its fd is already -1.
        if (Error e = c->Close()) return e;
    }
    return {};
}

Error bpfPrograms::Close() { return _BpfClose({&XdpSttpCapture}); }
Error bpfMaps::Close() { return _BpfClose({&DropCount, &FilterPorts, &FragIds, &FragPairs, &SttpEvents, &UdpPorts}); }
Error bpfObjects::Close() {
    if (Error e = programs.Close()) return e;
    return maps.Close();
}

std::span<const uint8_t> _BpfBytes() {
    size_t n = 0;
    const void* p = xdp_sttp__elf_bytes(&n);
    return {static_cast<const uint8_t*>(p), n};
}

BpfDescription::~BpfDescription() {
    if (obj) bpf_object__close(obj);
}

Error loadBpf(BpfDescription& desc) {
    auto bytes = _BpfBytes();
    LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "xdp_sttp");
    bpf_object* obj = bpf_object__open_mem(bytes.data(), bytes.size(), &opts);
    if (!obj) return Error::wrap("can't load bpf", Error::fromErrno("", errno));
    // The old object is released only once the new one has opened, so a failed open leaves desc
    // unchanged.
    if (desc.obj) bpf_object__close(desc.obj);
    desc.obj = obj;
    return {};
}

namespace {

Error dupFd(int fd, const char* name, BpfFd& out) {
    if (fd < 0) return Error(std::string("missing ") + name);
    // The duplicate has its own lifetime, while the original still belongs to the libbpf object.
    // The close-on-exec flag keeps it out of programs this process starts.
    int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return Error::fromErrno(std::string("dup ") + name, errno);
    out = BpfFd(d);
    return {};
}

Error bindMap(bpf_object* obj, const char* name, BpfMap& out) {
    bpf_map* m = bpf_object__find_map_by_name(obj, name);
    if (!m) return Error(std::string("map ") + name + " not found");
    return dupFd(bpf_map__fd(m), name, out);
}

}  // namespace

Error loadBpfObjects(bpfObjects& objs) {
    BpfDescription desc;
    if (Error e = loadBpf(desc)) return e;
    if (int err = bpf_object__load(desc.obj); err != 0) return Error::fromErrno("loading objects", err);

    bpf_program* p = bpf_object__find_program_by_name(desc.obj, "xdp_sttp_capture");
    if (!p) return Error("program xdp_sttp_capture not found");
    // Bind into a fresh set first, so a half-bound set never replaces the caller's.
    bpfObjects fresh;
    if (Error e = dupFd(bpf_program__fd(p), "xdp_sttp_capture", fresh.programs.XdpSttpCapture)) return e;
    if (Error e = bindMap(desc.obj, "drop_count", fresh.maps.DropCount)) return e;
    if (Error e = bindMap(desc.obj, "filter_ports", fresh.maps.FilterPorts)) return e;
    if (Error e = bindMap(desc.obj, "frag_ids", fresh.maps.FragIds)) return e;
    if (Error e = bindMap(desc.obj, "frag_pairs", fresh.maps.FragPairs)) return e;
    if (Error e = bindMap(desc.obj, "sttp_events", fresh.maps.SttpEvents)) return e;
    if (Error e = bindMap(desc.obj, "udp_ports", fresh.maps.UdpPorts)) return e;
    objs = std::move(fresh);
    return {};  // the description's own descriptors close here; ours keep the kernel objects
}

Error removeMemlock() {
    // A kernel that accounts BPF memory to the memory cgroup also has this helper
    // (both arrived in 5.11); the probe is the one the loader itself uses.
    if (libbpf_probe_bpf_helper(BPF_PROG_TYPE_SOCKET_FILTER, BPF_FUNC_ktime_get_coarse_ns, nullptr) == 1) return {};
    rlimit rl{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_MEMLOCK, &rl) != 0) return Error::fromErrno("failed to set memlock rlimit", errno);
    return {};
}

// The attachment lasts as long as the link descriptor stays open, so the caller must keep `link`
// for as long as it wants packets. Generic mode runs the program in the kernel's network stack and
// needs no XDP support from the driver.
Error attachXDPGeneric(const BpfProgram& prog, int ifindex, BpfFd& link) {
    LIBBPF_OPTS(bpf_link_create_opts, opts, .flags = XDP_FLAGS_SKB_MODE);
    int fd = bpf_link_create(prog.fd, ifindex, BPF_XDP, &opts);
    if (fd < 0) return Error::fromErrno("create link", fd);
    link = BpfFd(fd);
    return {};
}

}  // namespace kestrova
