// What one scrape of the metrics endpoint costs on the server's thread, by the number
// of connection directions reported (the registry holds at most 4096): the read of
// the counters and of every direction's figures, and the rendering of the text.
//
//   BM_Scrape/<connections>   readProcessFigures + readConnections + renderExposition
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
