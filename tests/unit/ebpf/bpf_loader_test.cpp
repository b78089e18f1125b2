// The embedded object and the handle groups, checked without loading anything into
// the kernel (no root needed).
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "eBPF/bpf_bpfel.hpp"
#include "eBPF/ebpf.hpp"
#include "record/capture_event.h"
#include "support/frames.hpp"

namespace kestrova {
namespace {

static_assert(MAX_PACKET_SIZE == 65535 + 40 + 14 + 8);

TEST(BpfObject, EmbeddedObjectHasTheProgramAndMapsByName) {
    BpfDescription desc;
    ASSERT_FALSE(loadBpf(desc));
    ASSERT_NE(desc.obj, nullptr);

    bpf_program* prog = bpf_object__find_program_by_name(desc.obj, "xdp_sttp_capture");
    ASSERT_NE(prog, nullptr);
    EXPECT_EQ(bpf_program__type(prog), BPF_PROG_TYPE_XDP);
    EXPECT_STREQ(bpf_program__section_name(prog), "xdp");

    struct MapCase {
        const char* name;
        bpf_map_type type;
        uint32_t keySize, valueSize, entries;
    };
    const MapCase maps[] = {
        {"filter_ports", BPF_MAP_TYPE_HASH, 2, 1, MAX_WATCHED_PORTS},
        {"sttp_events", BPF_MAP_TYPE_RINGBUF, 0, 0, 1u << 27},
        {"drop_count", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1},
    };
    for (const auto& m : maps) {
        SCOPED_TRACE(m.name);
        bpf_map* map = bpf_object__find_map_by_name(desc.obj, m.name);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(bpf_map__type(map), m.type);
        EXPECT_EQ(bpf_map__key_size(map), m.keySize);
        EXPECT_EQ(bpf_map__value_size(map), m.valueSize);
        EXPECT_EQ(bpf_map__max_entries(map), m.entries);
    }
}

TEST(BpfObject, LicenceIsDualMITGPL) {
    // The copy helper the program uses is GPL-only; the kernel accepts this string
    // as GPL-compatible. The section holds it with its terminating zero.
    auto bytes = _BpfBytes();
    const std::string lic("Dual MIT/GPL\0", 13);
    std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_NE(all.find(lic), std::string_view::npos);
}

TEST(BpfClose, StopsAtTheFirstFailureAndLeavesTheRestOpen) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    BpfFd a(p[0]), broken(1 << 20), c(p[1]);  // an fd number that is not open
    Error e = _BpfClose({&a, &broken, &c});
    EXPECT_TRUE(e);
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(c.valid()) << "handles after the failing one stay open";
    EXPECT_NE(fcntl(p[1], F_GETFD), -1);
    EXPECT_FALSE(_BpfClose({&a, &c})) << "closing again and the rest succeeds";
    EXPECT_EQ(fcntl(p[1], F_GETFD), -1);
}

TEST(BpfClose, GroupsCloseProgramsThenMapsInOrder) {
    // Three maps and a program made of pipe ends; a hole in the middle of the maps
    // stops the sequence there.
    int p[2], q[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(pipe(q), 0);
    bpfObjects objs;
    objs.programs.XdpSttpCapture = BpfProgram(p[0]);
    objs.maps.DropCount = BpfMap(p[1]);
    objs.maps.FilterPorts = BpfMap(1 << 20);
    objs.maps.SttpEvents = BpfMap(q[0]);
    EXPECT_TRUE(objs.Close());
    EXPECT_FALSE(objs.programs.XdpSttpCapture.valid());
    EXPECT_FALSE(objs.maps.DropCount.valid());
    EXPECT_TRUE(objs.maps.SttpEvents.valid());
    ::close(q[1]);
}

TEST(Interfaces, ChosenByNameOrEveryOneUp) {
    const std::vector<NetInterface> host = {
        {1, "lo", true, true}, {2, "eth0", true, false}, {3, "eth1", false, false}, {4, "br0", true, false}};
    auto names = [](const std::vector<NetInterface>& l) {
        std::vector<std::string> n;
        for (const auto& i : l) n.push_back(i.name);
        return n;
    };
    struct Case {
        std::vector<std::string> asked;
        std::vector<std::string> chosen;
        std::string error;
    } cases[] = {
        {{}, {"eth0", "br0"}, ""},                      // every one up, no loopback
        {{"br0", "eth0", "br0"}, {"br0", "eth0"}, ""},  // in the order asked, each once
        {{"lo"}, {"lo"}, ""},                           // a loopback named on purpose
        {{"eth0", "eth9"}, {}, "unknown interface: eth9"},
        {{"eth1"}, {}, "interface eth1 is down"},
    };
    for (const auto& c : cases) {
        std::vector<NetInterface> out;
        Error e = chooseInterfaces(host, c.asked, out);
        EXPECT_EQ(e.str(), c.error);
        if (c.error.empty()) EXPECT_EQ(names(out), c.chosen);
    }
}

TEST(Interfaces, FilteredPortsLine) {
    EXPECT_EQ(filteredPortsLine({7165}), "Set filtered port to: 7165");
    EXPECT_EQ(filteredPortsLine({7165, 7175, 80}), "Set filtered ports to: 7165, 7175, 80");
}

}  // namespace
}  // namespace kestrova
