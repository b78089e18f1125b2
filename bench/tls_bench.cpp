// The TLS reader: one server flight of a TLS 1.2 handshake (ServerHello, a two-
// certificate chain, ServerHelloDone) read in 1448-byte segments, certificate parsing
// by libcrypto included: the cost a TLS connection adds once, at its start. And the
// cost per segment of a TLS direction after its handshake, which is only counted.
#include <benchmark/benchmark.h>

#include "analysis/framing.hpp"
#include "tls/handshake.hpp"
#include "unit/tls/tls_bytes.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::tlsbytes;

const Bytes& serverFlight() {
    static const Bytes b = handshakeRecords(
        cat({serverHello(0),
             certificateMessage({makeCertificate("pdc.example", 1798761600), makeCertificate("ca.example", 1798761600)}),
             message(14, {})}),
        16384, 3);
    return b;
}

void BM_TlsServerFlight(benchmark::State& state) {
    const Bytes& flight = serverFlight();
    for (auto _ : state) {
        tls::HandshakeReader r;
        for (std::size_t at = 0; at < flight.size(); at += 1448)
            r.feed(std::span<const uint8_t>(flight).subspan(at, std::min<std::size_t>(1448, flight.size() - at)));
        if (!r.learned().certificate) state.SkipWithError("certificate not read");
        benchmark::DoNotOptimize(r.learned().certificateNotAfterUnix);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flight.size()));
}
BENCHMARK(BM_TlsServerFlight);

// A TLS direction's encrypted segments through its framer.
void BM_TlsEncryptedSegments(benchmark::State& state) {
    FrameChannel out(16);
    STTPFramer f(out, {});
    f.onData(serverFlight(), net::Delivery{0, true});
    f.onData(record(20, {1}), net::Delivery{0, true});
    const Bytes segment = record(23, Bytes(1443, 0x5a));
    for (auto _ : state) f.onData(segment, net::Delivery{0, true});
    if (f.tls() == nullptr || out.size() != 0) state.SkipWithError("not read as TLS");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * segment.size()));
}
BENCHMARK(BM_TlsEncryptedSegments);

}  // namespace

BENCHMARK_MAIN();
