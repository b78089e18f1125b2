// Loader of the embedded XDP program: handle groups bound by name to the object's
// program and maps, their close order, and the few map operations the driver and
// the debug counters need.
//
// The handles own duplicated kernel descriptors; the libbpf object that created them
// is released right after loading. Each handle therefore closes on its own, in the
// order the groups give, and nothing is pinned: when the process ends the kernel
// drops the program and maps with the last descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "core/error.hpp"

struct bpf_object;

namespace kestrova {

// An owned BPF descriptor (program or map). Closing twice is harmless.
struct BpfFd {
    int fd = -1;

    BpfFd() = default;
    explicit BpfFd(int f) : fd(f) {}
    BpfFd(const BpfFd&) = delete;
    BpfFd& operator=(const BpfFd&) = delete;
    BpfFd(BpfFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    BpfFd& operator=(BpfFd&& o) noexcept;
    ~BpfFd();

    Error Close();
    bool valid() const { return fd >= 0; }
};

struct BpfProgram : BpfFd {
    using BpfFd::BpfFd;
};

struct BpfMap : BpfFd {
    using BpfFd::BpfFd;
    // key/value must match the map's sizes.
    Error Update(const void* key, const void* value, uint64_t flags);
    // Per-CPU lookup of one key: the sum of the 64-bit values of every possible CPU.
    Error LookupPerCPUSum(uint32_t key, uint64_t& sum) const;
};

// Makes `ports` (1 to MAX_WATCHED_PORTS of them) the watched set of a filter_ports
// map, in place of whatever it held.
Error setFilterPorts(BpfMap& map, std::span<const uint16_t> ports);

// Adds one port to a udp_ports map (datagrams from or to it are copied, with their
// fragments); watching a port already watched changes nothing. Fails once
// MAX_WATCHED_PORTS different ports are watched.
Error watchUdpPort(BpfMap& map, uint16_t port);
// Takes one port out of a udp_ports map; a port not watched is no error.
Error unwatchUdpPort(BpfMap& map, uint16_t port);

// Closes each closer in order and stops at the first failure, which it returns;
// those after the failing one stay open.
Error _BpfClose(std::initializer_list<BpfFd*> closers);

struct bpfPrograms {
    BpfProgram XdpSttpCapture;  // xdp_sttp_capture
    Error Close();
};

struct bpfMaps {
    BpfMap DropCount;   // drop_count
    BpfMap FilterPorts; // filter_ports
    BpfMap FragIds;     // frag_ids
    BpfMap FragPairs;   // frag_pairs
    BpfMap SttpEvents;  // sttp_events
    BpfMap UdpPorts;    // udp_ports
    Error Close();
};

struct bpfObjects {
    bpfPrograms programs;
    bpfMaps maps;
    Error Close();  // programs, then maps
};

// The compiled object, carried in the image.
std::span<const uint8_t> _BpfBytes();

// A parsed, not yet loaded object.
struct BpfDescription {
    ::bpf_object* obj = nullptr;
    BpfDescription() = default;
    BpfDescription(const BpfDescription&) = delete;
    BpfDescription& operator=(const BpfDescription&) = delete;
    BpfDescription(BpfDescription&& o) noexcept : obj(o.obj) { o.obj = nullptr; }
    ~BpfDescription();
};

// Parses _BpfBytes; on failure the error reads "can't load bpf: <cause>".
Error loadBpf(BpfDescription& desc);
// Parses (loadBpf, whose error is returned unchanged), loads into the kernel and binds
// the handle set by name; nothing is pinned.
Error loadBpfObjects(bpfObjects& objs);

// Raises RLIMIT_MEMLOCK to unlimited only where the kernel still charges BPF memory
// to it; kernels that account BPF memory to the memory cgroup are left alone.
Error removeMemlock();

// Attaches an XDP program to an interface through a BPF link in generic (skb) mode.
// The returned descriptor is the link: closing it detaches.
Error attachXDPGeneric(const BpfProgram& prog, int ifindex, BpfFd& link);

}  // namespace kestrova
