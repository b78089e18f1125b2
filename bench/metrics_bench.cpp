// What one scrape of the metrics endpoint costs on the server's thread, by the number
// of connection directions reported (the registry holds at most 4096): the read of
// the counters and of every direction's figures, and the rendering of the text.
//
//   BM_Scrape/<connections>   readProcessFigures + readConnections + renderExposition
//   BM_ScrapeWithSessions/<connections>
//                             the same with every direction's session read: 200 signals
//                             of 10 devices each, named by its cache and metadata, so the
//                             scrape names the ten worst and groups all 200 per device
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "conn/session.hpp"
#include "metrics/exposition.hpp"

namespace {

using namespace kestrova;

void BM_Scrape(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    conn::Registry reg(n);
    std::vector<conn::Connection> conns(n);
    for (std::size_t i = 0; i < n; ++i) {
        conn::Connection& c = conns[i];
        c.id = i + 1;
        c.publisher = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":7165";
        c.subscriber = "10.1.0.1:" + std::to_string(40000 + i);
        c.figures->measure().dataPackets.store(1000 + static_cast<int64_t>(i));
        c.figures->measure().observeLatency(300000000, 0);
        c.figures->measure().observeLatency(-20000000, 0);  // a negative one too: every family has a sample
        c.figures->measure().latencyValid.store(true);
        c.figures->measure().latencyMeasured.store(true);
        // Shown to be a real stream, so it gets its series: a direction that has not
        // is left out of the scrape and would cost nothing here.
        c.figures->streamShown.store(true);
        c.fromHandshake = true;  // all of them find room in a table of n
        reg.add(c);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = metrics::renderExposition(metrics::readProcessFigures(reg), metrics::readConnections(reg, 0),
                                                     metrics::buildVersion());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
        if (text.find("subscriber=\"10.1.0.1:" + std::to_string(40000 + n - 1) + "\"") == std::string::npos) {
            state.SkipWithError("a connection is missing from the scrape");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    // Seconds of scraping per connection reported.
    state.counters["s_per_connection"] = benchmark::Counter(
        static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Scrape)->Arg(1)->Arg(100)->Arg(4096)->Unit(benchmark::kMicrosecond);

// A session naming `signals` signals (runtime IDs 1..signals) of `devices` devices.
std::shared_ptr<conn::Session> namingSession(uint32_t signals, uint32_t devices) {
    auto s = std::make_shared<conn::Session>();
    auto cache = std::make_shared<SignalCache>();
    auto meta = std::make_shared<meta::Metadata>();
    for (uint32_t id = 1; id <= signals; ++id) {
        Guid g;
        g.bytes[0] = 0x5A;
        for (int i = 0; i < 4; ++i) g.bytes[12 + i] = static_cast<uint8_t>(id >> (8 * i));
        cache->entries.push_back({static_cast<int32_t>(id), g, "PPA", id});
        meta::Measurement m;
        m.signalId = g;
        m.id = "PPA:" + std::to_string(id);
        m.pointTag = "SUBSTATION-" + std::to_string(id % devices) + "-PMU:" + std::to_string(id);
        m.signalAcronym = id % 2 ? "FREQ" : "VPHM";
        m.deviceAcronym = "PMU" + std::to_string(id % devices);
        meta->measurements.push_back(std::move(m));
    }
    for (uint32_t d = 0; d < devices; ++d) {
        meta::Device dev;
        dev.acronym = "PMU" + std::to_string(d);
        dev.name = "Substation " + std::to_string(d) + " phasor measurement unit";
        meta->devices.push_back(std::move(dev));
    }
    cache->index();
    meta->index();
    s->setMetadata(meta, conn::MetadataSource::Session);
    s->setCache(cache);
    s->update([](conn::SessionFacts& f) {
        f.version = 2;
        f.encoding = TextEncoding::Utf8;
        f.subscribeAccepted = true;
    });
    return s;
}

void BM_ScrapeWithSessions(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    constexpr uint32_t signals = 200, devices = 10;
    conn::Registry reg(n);
    std::vector<conn::Connection> conns(n);
    for (std::size_t i = 0; i < n; ++i) {
        conn::Connection& c = conns[i];
        c.id = i + 1;
        c.publisher = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":7165";
        c.subscriber = "10.1.0.1:" + std::to_string(40000 + i);
        conn::Measures& m = c.figures->measure();
        m.dataPackets.store(1000 + static_cast<int64_t>(i));
        m.observeLatency(300000000, 0);
        m.latencyValid.store(true);
        m.latencyMeasured.store(true);
        auto table = std::make_shared<conn::SignalTable>();
        for (uint32_t id = 1; id <= signals; ++id) {
            conn::SignalFigures s;
            s.id = id;
            s.latencyNs = 100000000 + static_cast<int64_t>(id) * 1000000;
            s.stale = id % 37 == 0;
            s.measurements = 1000;
            table->signals.push_back(s);
        }
        m.signals = signals;
        m.publishSignals(table);
        m.setSession(namingSession(signals, devices));
        c.figures->streamShown.store(true);
        c.fromHandshake = true;
        reg.add(c);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = metrics::renderExposition(metrics::readProcessFigures(reg), metrics::readConnections(reg, 0),
                                                     metrics::buildVersion());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
        if (text.find("subscriber=\"10.1.0.1:" + std::to_string(40000 + n - 1) + "\"") == std::string::npos ||
            text.find("point_tag=\"SUBSTATION-") == std::string::npos) {
            state.SkipWithError("a connection or the names are missing from the scrape");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["s_per_connection"] = benchmark::Counter(
        static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScrapeWithSessions)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
