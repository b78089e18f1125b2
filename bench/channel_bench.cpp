// One channel hop: a frame body handed from one thread to another, the way every
// frame travels between the pipeline's tasks; and the uncontended cost of one send
// and one receive on the same thread.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/types.hpp"

namespace {

using namespace kestrova;

constexpr int batch = 10000;

// Producer on the benchmark thread, consumer on its own; capacity as given.
void BM_ChannelHop(benchmark::State& state) {
    Channel<FrameBody> ch(static_cast<std::size_t>(state.range(0)));
    std::stop_source stop;
    std::atomic<int64_t> received{0};
    std::jthread consumer([&] {
        while (auto b = ch.receive(stop.get_token())) {
            benchmark::DoNotOptimize(b->buf.data());
            received.fetch_add(1, std::memory_order_relaxed);
        }
    });
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) ch.send(FrameBody(std::vector<uint8_t>(64), 4));
        sent += batch;
        while (received.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
    }
    stop.request_stop();
    ch.close();
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_ChannelHop)->Arg(1024)->Arg(16384)->UseRealTime();

// Send then receive on one thread: the locking and queue cost without any wake-up.
void BM_ChannelSendReceiveSameThread(benchmark::State& state) {
    Channel<FrameBody> ch(1024);
    std::stop_source stop;
    for (auto _ : state) {
        ch.send(FrameBody(std::vector<uint8_t>(64), 4), stop.get_token());
        auto b = ch.receive(stop.get_token());
        benchmark::DoNotOptimize(b->buf.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelSendReceiveSameThread);

}  // namespace

BENCHMARK_MAIN();
