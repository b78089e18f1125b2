// Shared by the fixture test and the live capture test: replays a capture through the
// packet decoder and the assembler, reads the same capture's streams back with tshark
// as an independent reassembler, and checks that bytes form back-to-back messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "net/packet.hpp"
#include "net/reassembly.hpp"
#include "support/pcap_util.hpp"

namespace kestrova::net::reference {

using Ports = std::pair<uint16_t, uint16_t>;  // (source port, destination port) of a direction
using Streams = std::map<Ports, std::vector<uint8_t>>;

class CollectingFactory : public StreamFactory {
public:
    Streams streams;
    std::map<Ports, int> ends;

    std::unique_ptr<StreamSink> New(const NetLayer&, const TCPLayer& tcp) override {
        return std::make_unique<Sink>(this, Ports{tcp.SrcPort, tcp.DstPort});
    }

private:
    struct Sink : StreamSink {
        CollectingFactory* f;
        Ports key;
        Sink(CollectingFactory* fac, Ports k) : f(fac), key(k) { f->streams[key]; }
        void onData(std::span<const uint8_t> b, const Delivery&) override {
            auto& v = f->streams[key];
            v.insert(v.end(), b.begin(), b.end());
        }
        void onEnd(EndReason) override { ++f->ends[key]; }
    };
};

// Decodes and reassembles `frames` in the given order; flushes at the end as the
// replay tool does.
inline Streams replay(const std::vector<test::PcapFrame>& frames, std::map<Ports, int>* ends = nullptr) {
    CollectingFactory f;
    Assembler a(f);
    for (const auto& fr : frames) {
        Packet p;
        if (decodePacket(fr.bytes, p)) a.assemble(p.net, p.tcp);
    }
    if (ends) *ends = f.ends;  // ends reached by FIN/RST, before the flush
    a.flushAll();
    return f.streams;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool haveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

inline uint16_t portOfNode(const std::string& line) {
    const auto colon = line.rfind(':');
    return static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
}

inline void appendHex(const std::string& hex, std::vector<uint8_t>& out) {
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
}

// tshark's own reassembly of TCP stream `index`: both directions, keyed by ports.
inline Streams tsharkFollow(const std::string& pcap, int index) {
    const std::string cmd = "tshark -r '" + pcap + "' -q -o tcp.reassemble_out_of_order:TRUE -z follow,tcp,raw," +
                            std::to_string(index) + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    Streams out;
    if (!p) return out;
    std::string text;
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) text.append(buf, n);

    std::istringstream in(text);
    std::string line;
    uint16_t node0 = 0, node1 = 0;
    bool inData = false;
    while (std::getline(in, line)) {
        if (line.rfind("Node 0: ", 0) == 0) {
            node0 = portOfNode(line);
        } else if (line.rfind("Node 1: ", 0) == 0) {
            node1 = portOfNode(line);
            inData = true;
            out[{node0, node1}];
            out[{node1, node0}];
        } else if (line.rfind("=====", 0) == 0) {
            inData = false;
        } else if (inData && !line.empty()) {
            if (line[0] == '\t') {
                appendHex(line.substr(1), out[{node1, node0}]);
            } else {
                appendHex(line, out[{node0, node1}]);
            }
        }
    }
    return out;
}

// The bytes are whole messages back to back (length L, then L bytes whose last part
// is a payload of L-6 bytes), nothing left over.
inline void expectWholeMessages(const std::vector<uint8_t>& s) {
    std::size_t at = 0, count = 0;
    auto be32 = [&](std::size_t i) {
        return (uint32_t{s[i]} << 24) | (uint32_t{s[i + 1]} << 16) | (uint32_t{s[i + 2]} << 8) | s[i + 3];
    };
    while (at < s.size()) {
        ASSERT_LE(at + 10, s.size()) << "message header cut at " << at;
        const uint32_t l = be32(at);
        ASSERT_EQ(be32(at + 6) + 6, l) << "at " << at;
        ASSERT_LE(at + 4 + l, s.size()) << "message cut at " << at;
        at += 4 + l;
        ++count;
    }
    EXPECT_GT(count, 0u);
}

// Reorders frames inside small windows (fixed seed): the assembler must still give
// the same streams, as it would for a capture of a reordering path.
inline std::vector<test::PcapFrame> shuffledInWindows(std::vector<test::PcapFrame> frames, unsigned seed,
                                                      std::size_t window) {
    std::mt19937 rng(seed);
    // Keep the first frame (the SYN) in front so the stream start is known at once;
    // the rest may come in any order inside each window.
    for (std::size_t at = 1; at < frames.size(); at += window) {
        const auto end = frames.begin() + static_cast<long>(std::min(frames.size(), at + window));
        std::shuffle(frames.begin() + static_cast<long>(at), end, rng);
    }
    return frames;
}

struct Expected {
    std::vector<uint8_t> clientToServer, serverToClient;
    uint16_t clientPort = 0, serverPort = 0;
};

inline Expected readExpected(const std::string& dir) {
    Expected e;
    e.clientToServer = readFile(dir + "/sttp_stream.client_to_server.bin");
    e.serverToClient = readFile(dir + "/sttp_stream.server_to_client.bin");
    std::ifstream ports(dir + "/sttp_stream.ports.txt");
    unsigned c = 0, s = 0;
    ports >> c >> s;
    e.clientPort = static_cast<uint16_t>(c);
    e.serverPort = static_cast<uint16_t>(s);
    return e;
}

// Every check on one captured connection.
inline void checkCapture(const std::string& dir, bool withTshark) {
    const std::string pcap = dir + "/sttp_stream.pcap";
    const auto r = test::readPcap(pcap);
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_FALSE(r.frames.empty());
    const Expected e = readExpected(dir);
    ASSERT_FALSE(e.clientToServer.empty());
    ASSERT_NE(e.clientPort, 0);

    const Ports up{e.clientPort, e.serverPort}, down{e.serverPort, e.clientPort};
    std::map<Ports, int> ends;
    const Streams ours = replay(r.frames, &ends);
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours.at(up), e.clientToServer);
    EXPECT_EQ(ours.at(down), e.serverToClient);
    EXPECT_EQ(ends[up], 1) << "the client's FIN completes its direction";
    EXPECT_EQ(ends[down], 1) << "the server's FIN completes its direction";
    expectWholeMessages(ours.at(up));
    expectWholeMessages(ours.at(down));

    for (unsigned seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE("reordered, seed " + std::to_string(seed));
        const Streams re = replay(shuffledInWindows(r.frames, seed, 6));
        EXPECT_EQ(re.at(up), e.clientToServer);
        EXPECT_EQ(re.at(down), e.serverToClient);
    }

    if (withTshark) {
        const Streams ts = tsharkFollow(pcap, 0);
        ASSERT_EQ(ts.size(), 2u) << "tshark found no stream 0";
        EXPECT_EQ(ts.at(up), ours.at(up));
        EXPECT_EQ(ts.at(down), ours.at(down));
    }
}

}  // namespace kestrova::net::reference
