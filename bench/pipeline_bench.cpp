// Pipeline overhead: the cost of the whole per-record path (frame decoding,
// reassembly, framing, routing, channel hops, timestamp extraction) against the TSSC
// timestamp extraction alone, over the same data packets (1,000 points each) in the
// same process run.
//
// Every benchmark reports process CPU time (all threads: the capture-side work, the
// router and the data packet monitor run on their own threads) as its time, so the
// figures add up the work wherever it runs and leave out idle waiting.
//
//   BM_ExtractionAlone   decodeTimestamps over the payloads, pulled from the frames beforehand
//   BM_PipelineRecords   the ring records of the same frames (stamped with their wire time)
//                        through processRecord + Pipeline, as the capture loop hands them over
//   BM_PipelineRecordsScraped  the same while a thread renders the metrics every 10 ms
//   BM_ReplayTool        the replay tool over the same frames written to a pcap file
//   BM_HostileSegments   one-byte segments, each from new spoofed endpoints (a flood):
//                        the whole pipeline's CPU per segment, tracker included
//   BM_DuplicateFilter   the check for a second capture of a frame, per record, over the
//                        corpus's frames each seen on a bridge port and then the bridge
//                        (wall time of the capture thread alone)
//   BM_RecordsTwoInterfaces  processRecord with the duplicate filter, per record, over the
//                        corpus's records each read on two interfaces: a bridge port and
//                        the bridge (arg 0), a VLAN's parent and the VLAN interface (arg 1)
//   BM_WireTimeOfARecord the wire time of a record stamped before (arg 0) or after (arg 1)
//                        the newest reading of the TAI-UTC offset
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "core/timefmt.hpp"
#include "core/wire_clock.hpp"
#include "diag/debug.hpp"
#include "pipeline/pipeline.hpp"
#include "record/record.hpp"
#include "latency/data_monitor.hpp"
#include "latency/timestamps.hpp"
#include "metrics/exposition.hpp"
#include "support/frames.hpp"
#include "support/pcap_util.hpp"
#include "tools/kestrova-replay/replay.hpp"
#include "tools/tssc-encoder/tssc_encoder.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // new and delete are replaced together
#endif

// Allocations made by the calling thread, counted by the replaced operator new below:
// BM_PipelineRecords reports how many the capture side makes per record.
thread_local uint64_t tlAllocations = 0;

void* operator new(std::size_t n) {
    ++tlAllocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kestrova;

constexpr int64_t ticks2026 = 639028224000000000;
constexpr int packetCount = 6000;
constexpr int pointsPerPacket = 1000;
constexpr std::size_t mss = 1448;
constexpr uint16_t port = 7165;

struct Corpus {
    std::vector<std::vector<uint8_t>> payloads;  // data packet payloads (after the response header)
    std::vector<std::vector<uint8_t>> frames;    // Ethernet frames of the connection
    std::vector<std::vector<uint8_t>> records;   // the same as ring records
    std::vector<int64_t> wireUnix;               // each record's wire time as Unix ns
    std::string pcapPath;
    std::size_t streamBytes = 0;
};

// One publisher connection: handshake, then every data packet as an STTP frame, cut
// into full-sized segments like a busy sender's stream.
const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus c;
        TsscEncoder enc;
        std::vector<uint8_t> stream;
        for (int f = 0; f < packetCount; ++f) {
            enc.beginPacket();
            const int64_t ts = ticks2026 + int64_t{f} * 166667;
            for (int i = 0; i < pointsPerPacket; ++i) {
                float v = 60.0f + 0.02f * std::sin(0.005f * static_cast<float>(f) + static_cast<float>(i));
                if (i % 5 == 0) v = static_cast<float>(i);
                enc.add(i, ts, 0u, v);
            }
            std::vector<uint8_t> tssc = enc.finishPacket();
            const auto seq = static_cast<uint16_t>(f);
            std::vector<uint8_t> p = {0x08, 0, 0, pointsPerPacket >> 8, pointsPerPacket & 0xFF, tsscVersion,
                                      static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
            p.insert(p.end(), tssc.begin(), tssc.end());
            const auto frame = test::sttpMessage(0x82, 0x00, p);
            stream.insert(stream.end(), frame.begin(), frame.end());
            c.payloads.push_back(std::move(p));
        }
        c.streamBytes = stream.size();

        test::FrameSpec pub;  // publisher -> subscriber
        pub.srcIP = test::ipv4Addr(10, 0, 0, 2);
        pub.dstIP = test::ipv4Addr(10, 0, 0, 1);
        pub.srcPort = port;
        pub.dstPort = 40000;
        test::FrameSpec sub = pub;  // subscriber -> publisher
        std::swap(sub.srcIP, sub.dstIP);
        std::swap(sub.srcPort, sub.dstPort);

        sub.flags = test::tcpSYN;
        sub.seq = 100;
        c.frames.push_back(test::buildFrame(sub));
        pub.flags = test::tcpSYN | test::tcpACK;
        pub.seq = 5000;
        pub.ack = 101;
        c.frames.push_back(test::buildFrame(pub));
        sub.flags = test::tcpACK;
        sub.seq = 101;
        sub.ack = 5001;
        c.frames.push_back(test::buildFrame(sub));
        pub.flags = test::tcpACK | test::tcpPSH;
        for (std::size_t off = 0; off < stream.size(); off += mss) {
            pub.seq = 5001 + static_cast<uint32_t>(off);
            pub.payload.assign(stream.begin() + static_cast<std::ptrdiff_t>(off),
                               stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), off + mss)));
            c.frames.push_back(test::buildFrame(pub));
            if ((off / mss) % 2 == 1) {  // a delayed ACK every second segment
                sub.ack = pub.seq + static_cast<uint32_t>(pub.payload.size());
                c.frames.push_back(test::buildFrame(sub));
            }
        }
        // Stamped as the kernel program does: CLOCK_TAI (the wall clock plus the
        // TAI-UTC offset), here a fixed 200 ms after the packets' measurement times
        // so every latency is plausible, one record every 11 ms.
        int64_t tai = 0;
        const int64_t offset = WireClock::sampleOffset(tai);
        const int64_t unix2026 = (ticks2026 - ticksUnixBaseOffset) * 100;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            c.wireUnix.push_back(unix2026 + 200000000 + static_cast<int64_t>(i) * 11000000);
            c.records.push_back(makeRecord(c.frames[i], {.wireNs = static_cast<uint64_t>(c.wireUnix.back() + offset)}));
        }
        c.pcapPath = "/tmp/kv-pipeline-bench-" + std::to_string(getpid()) + ".pcap";
        if (std::string e = test::writePcap(c.pcapPath, c.frames); !e.empty()) {
            std::fprintf(stderr, "writing %s: %s\n", c.pcapPath.c_str(), e.c_str());
            std::abort();
        }
        return c;
    }();
    return c;
}

double processCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void setCounters(benchmark::State& state, const Corpus& c) {
    state.SetItemsProcessed(state.iterations() * packetCount);
    state.counters["measurements_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * packetCount * pointsPerPacket, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.streamBytes));
}

void BM_ExtractionAlone(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        const double t0 = processCpuSeconds();
        DecoderPair pair;
        for (const auto& p : c.payloads) {
            Extraction ex = decodeTimestamps(p, pair, BaseTimes{}, latencySampleSize);
            if (!ex.ok) state.SkipWithError("extraction failed");
            benchmark::DoNotOptimize(ex.raw.data());
        }
        state.SetIterationTime(processCpuSeconds() - t0);
    }
    setCounters(state, c);
}
BENCHMARK(BM_ExtractionAlone)->UseManualTime()->Unit(benchmark::kMillisecond);

// The records through the pipeline as the capture loop hands them over: both clocks
// read per record, the record's wire time mapped through the TAI-UTC offset, and the
// offset sampled again every idleCheckInterval.
void feedRecords(const std::vector<std::vector<uint8_t>>& records, Pipeline& pipe) {
    WireClock wire;
    wire.refresh();
    int64_t lastRefresh = nowMonoNanos();
    for (const auto& r : records) {
        const CaptureTime at = captureNow();
        processRecord(r, pipe, at, wire);
        if (at.monoNs - lastRefresh >= idleCheckInterval) {
            lastRefresh = at.monoNs;
            wire.refresh();
        }
    }
}

// Whether every record reaches the sink with the wire time it was stamped with: a
// record whose stamp went astray would be timed on the implausible path instead.
bool recordsCarryTheirWireTime(const Corpus& c) {
    struct Wire : RecordSink {
        int64_t last = 0;
        void onTCP(const net::Packet&, CaptureTime at) override { last = at.wireNs; }
    } sink;
    WireClock wire;
    wire.refresh();
    for (std::size_t i = 0; i < c.records.size(); ++i) {
        sink.last = 0;
        processRecord(c.records[i], sink, captureNow(), wire);
        if (sink.last != c.wireUnix[i]) return false;
    }
    return true;
}

// Waits (sleeping, so it costs no CPU) until the data packet monitor has counted `want`.
bool waitDataPackets(int64_t want) {
    for (int i = 0; i < 20000; ++i) {
        if (dbgDataPackets.load() >= want) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// A pipeline as every benchmark here runs it: no dashboard, one interpreter; it is
// cancelled and joined when it goes.
struct BenchPipeline {
    Context root;
    std::unique_ptr<Pipeline> pipe;
    BenchPipeline() {
        PipelineOptions po;
        po.interpreters = 1;
        pipe = std::make_unique<Pipeline>(root, root.cancelFunc(), po);
    }
    ~BenchPipeline() {
        root.cancel();
        pipe.reset();
    }
};

void BM_PipelineRecords(benchmark::State& state) {
    const Corpus& c = corpus();
    if (!recordsCarryTheirWireTime(c)) {
        state.SkipWithError("records lost their wire time");
        return;
    }
    uint64_t captureAllocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<BenchPipeline> bp(std::in_place);
        Pipeline& pipe = *bp->pipe;
        const int64_t want = dbgDataPackets.load() + packetCount;
        state.ResumeTiming();

        const double t0 = processCpuSeconds();
        const uint64_t a0 = tlAllocations;
        feedRecords(c.records, pipe);
        captureAllocs += tlAllocations - a0;
        if (!waitDataPackets(want)) {
            // No timing call may follow an error: leave the loop (the pipeline goes
            // with its scope).
            state.SkipWithError("data packets lost");
            break;
        }
        state.SetIterationTime(processCpuSeconds() - t0);

        state.PauseTiming();
        bp.reset();
        state.ResumeTiming();
    }
    setCounters(state, c);
    // Everything the capture thread allocated: one frame copy per cut frame is expected.
    state.counters["capture_allocs_per_frame"] =
        static_cast<double>(captureAllocs) / static_cast<double>(state.iterations() * packetCount);
    state.counters["capture_allocs_per_record"] =
        static_cast<double>(captureAllocs) / static_cast<double>(state.iterations() * c.records.size());
    // The CPU per ring record is the time divided by this.
    state.counters["records"] = static_cast<double>(c.records.size());
}
BENCHMARK(BM_PipelineRecords)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DuplicateFilter(benchmark::State& state) {
    const Corpus& c = corpus();
    DuplicateFilter dups;
    int64_t now = 0, copies = 0;
    for (auto _ : state) {
        for (const auto& f : c.frames) {
            now += 1000;
            copies += dups.copy(f, 2, now);
            copies += dups.copy(f, 3, now);
        }
    }
    benchmark::DoNotOptimize(copies);
    if (copies != static_cast<int64_t>(state.iterations() * c.frames.size())) state.SkipWithError("copies missed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.frames.size() * 2));
}
BENCHMARK(BM_DuplicateFilter);

// The per-record path of a capture on two interfaces: processRecord (frame decoding,
// the duplicate filter, the wire time) over the corpus's records, each read twice,
// into a sink that only counts. Arg 0: a bridge port and the bridge (the same bytes
// twice); arg 1: a VLAN's parent, tagged, and the VLAN interface, untagged.
void BM_RecordsTwoInterfaces(benchmark::State& state) {
    const Corpus& c = corpus();
    struct Counting : RecordSink {
        int64_t n = 0;
        void onTCP(const net::Packet&, CaptureTime) override { ++n; }
    } sink;
    const bool vlan = state.range(0) == 1;
    std::vector<std::vector<uint8_t>> first, second;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        std::vector<uint8_t> f = c.frames[i];
        tcp_event_hdr hdr;
        readRecordHeader(c.records[i], hdr);
        const uint64_t stamp = hdr.wire_tai_ns;
        if (vlan) {
            const uint8_t tag[4] = {0x81, 0x00, 0x00, 0x64};  // VLAN 100
            std::vector<uint8_t> tagged(f.begin(), f.begin() + 12);
            tagged.insert(tagged.end(), tag, tag + 4);
            tagged.insert(tagged.end(), f.begin() + 12, f.end());
            first.push_back(makeRecord(tagged, {.ifindex = 2, .wireNs = stamp}));
        } else {
            first.push_back(makeRecord(f, {.ifindex = 2, .wireNs = stamp}));
        }
        second.push_back(makeRecord(f, {.ifindex = 3, .wireNs = stamp}));
    }
    WireClock wire;
    wire.refresh();
    DuplicateFilter dups;
    int64_t now = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < first.size(); ++i) {
            now += 1000;
            processRecord(first[i], sink, CaptureTime{now, now}, &dups, &wire);
            processRecord(second[i], sink, CaptureTime{now, now}, &dups, &wire);
        }
    }
    benchmark::DoNotOptimize(sink.n);
    state.counters["delivered_per_frame"] =
        static_cast<double>(sink.n) / static_cast<double>(state.iterations() * first.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * first.size() * 2));
}
BENCHMARK(BM_RecordsTwoInterfaces)->Arg(0)->Arg(1);

// The wire time of one record. Arg 0: stamped before the newest reading of the offset,
// as every record is while the loop works off a backlog; arg 1: stamped after it, as
// each is while the loop keeps up (and has time to spare), which reads the kernel's
// clocks again first.
void BM_WireTimeOfARecord(benchmark::State& state) {
    WireClock wire;
    wire.refresh();
    const bool newer = state.range(0) == 1;
    const auto old = static_cast<uint64_t>(wire.lastReadingTai() - 1000000);
    int64_t sum = 0;
    for (auto _ : state) {
        const uint64_t stamp = newer ? static_cast<uint64_t>(wire.lastReadingTai() + 1) : old;
        sum += wire.map(stamp);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WireTimeOfARecord)->Arg(0)->Arg(1);

// The same with the metrics endpoint's work going on: a thread renders a full scrape
// (counters, registry snapshot, every connection's figures) every 10 ms, a hundred
// times as often as a Prometheus server scraping each second. Process CPU counts the
// renders too, so the figure is the pipeline's cost with metrics on.
void BM_PipelineRecordsScraped(benchmark::State& state) {
    const Corpus& c = corpus();
    std::atomic<int64_t> scrapes{0};
    std::atomic<std::size_t> bytes{0};
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<BenchPipeline> bp(std::in_place);
        Pipeline& pipe = *bp->pipe;
        const int64_t want = dbgDataPackets.load() + packetCount;
        std::atomic<bool> stop{false};
        state.ResumeTiming();

        const double t0 = processCpuSeconds();
        std::thread scraper([&] {
            while (!stop.load()) {
                bytes = metrics::renderCurrent(pipe.connections()).size();
                ++scrapes;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        feedRecords(c.records, pipe);
        const bool complete = waitDataPackets(want);
        stop = true;
        scraper.join();
        if (!complete) {
            state.SkipWithError("data packets lost");
            break;
        }
        state.SetIterationTime(processCpuSeconds() - t0);

        state.PauseTiming();
        bp.reset();
        state.ResumeTiming();
    }
    setCounters(state, c);
    state.counters["scrapes_per_iteration"] = static_cast<double>(scrapes.load()) / static_cast<double>(state.iterations());
    state.counters["scrape_bytes"] = static_cast<double>(bytes.load());
}
BENCHMARK(BM_PipelineRecordsScraped)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HostileSegments(benchmark::State& state) {
    // Built once: 200,000 records, each a new (address, port) towards the watched port.
    static const std::vector<std::vector<uint8_t>> records = [] {
        std::vector<std::vector<uint8_t>> out;
        int64_t tai = 0;
        const int64_t offset = WireClock::sampleOffset(tai);  // stamped on CLOCK_TAI, as the kernel does
        uint32_t x = 2463534242u;
        for (int i = 0; i < 200000; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            test::FrameSpec s;
            s.srcIP = test::ipv4Addr(10, 77, static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x));
            s.srcPort = static_cast<uint16_t>(1024 + (x >> 16) % 64000);
            s.dstPort = port;
            s.seq = x * 2654435761u;
            s.flags = test::tcpACK | test::tcpPSH;
            s.payload = {0x5A};
            out.push_back(makeRecord(test::buildFrame(s), {.wireNs = static_cast<uint64_t>(nowUnixNanos() + offset)}));
        }
        return out;
    }();
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<BenchPipeline> bp(std::in_place);
        Pipeline& pipe = *bp->pipe;
        state.ResumeTiming();
        const double t0 = processCpuSeconds();
        feedRecords(records, pipe);
        // Let the tracker take what was offered to it.
        while (pipe.gpTCPChan.size() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.SetIterationTime(processCpuSeconds() - t0);
        state.PauseTiming();
        bp.reset();
        state.ResumeTiming();
    }
    state.counters["ns_per_segment"] = benchmark::Counter(
        static_cast<double>(records.size()) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["segments_per_s"] = benchmark::Counter(
        static_cast<double>(records.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostileSegments)->UseManualTime()->Unit(benchmark::kMillisecond);

struct NullBuf : std::streambuf {
    int overflow(int ch) override { return ch; }
};

void BM_ReplayTool(benchmark::State& state) {
    const Corpus& c = corpus();
    NullBuf nb;
    std::ostream null(&nb);
    for (auto _ : state) {
        ReplayOptions o;
        o.path = c.pcapPath;
        o.port = port;
        const int64_t before = dbgDataPackets.load();
        const double t0 = processCpuSeconds();
        ReplayResult r;
        const Error err = runReplay(o, null, r);
        state.SetIterationTime(processCpuSeconds() - t0);
        if (err || dbgDataPackets.load() - before != packetCount) state.SkipWithError("replay lost data packets");
    }
    setCounters(state, c);
}
BENCHMARK(BM_ReplayTool)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The console report, remembering whether any benchmark found its result wrong.
class JudgingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, as the library's own console report does.
    JudgingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    bool failed = false;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) failed = failed || r.error_occurred;
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    JudgingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::remove(corpus().pcapPath.c_str());
    // The pipeline's process-wide frame channel outlives every pipeline; skip static
    // destructors like the tools do, but not the verdict: a lost packet fails the run.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(reporter.failed ? 1 : 0);
}
