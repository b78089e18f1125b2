#include "tools/sttp-sim/sim.hpp"

#if KV_SIM_HAVE_TSSC
#include "tests/support/tssc_encoder.hpp"
#endif

namespace kestrova::sim {

namespace {
int recordSizeOf(DataFormat f) {
    switch (f) {
    case DataFormat::Compact11: return 11;
    case DataFormat::Compact17: return 17;
    default: return 13;
    }
}
}  // namespace

#if KV_SIM_HAVE_TSSC
// One encoder per cache index: each index is its own compression state on the
// receiving side, with its own sequence.
struct PayloadMaker::Tssc {
    Tssc(CacheIndexMode mode, uint32_t resetEvery) : sequencer(mode, resetEvery) {}
    TsscSequencer sequencer;
    kestrova::testsupport::TsscEncoder encoders[2];
};
bool tsscAvailable() { return true; }
#else
struct PayloadMaker::Tssc {
    Tssc(CacheIndexMode, uint32_t) {}
};
bool tsscAvailable() { return false; }
#endif

PayloadMaker::PayloadMaker(const PublishOptions& opts)
    : format_(opts.format),
      compact_(recordSizeOf(opts.format), static_cast<uint64_t>(opts.baseLeadMs) * ticksPerMillisecond),
      tssc_(std::make_unique<Tssc>(opts.cacheIndex, opts.resetEvery)) {}

PayloadMaker::~PayloadMaker() = default;

Bytes PayloadMaker::initialBaseTimes(uint64_t firstTicks) {
    Point p;
    p.ticks = firstTicks;
    compact_.prepare({&p, 1});
    return compact_.baseTimes().payload();
}

void PayloadMaker::makeFrames(std::span<const Point> points, std::vector<Bytes>& frames) {
    if (format_ != DataFormat::Tssc) {
        if (compact_.prepare(points))
            frames.push_back(buildResponseFrame(code::UpdateBaseTimes, code::Subscribe, compact_.baseTimes().payload()));
        frames.push_back(buildResponseFrame(code::DataPacket, code::Subscribe, compact_.encode(points)));
        return;
    }
#if KV_SIM_HAVE_TSSC
    TsscPacketPlan plan = tssc_->sequencer.next();
    auto& enc = tssc_->encoders[plan.cacheIndex];
    if (plan.freshEncoder) enc.reset();
    enc.beginPacket();
    for (const Point& p : points)
        enc.add(static_cast<int32_t>(p.id), static_cast<int64_t>(p.ticks), uint32_t{p.stateFlags}, p.valueBits);
    auto stream = enc.finishPacket();
    frames.push_back(buildResponseFrame(
        code::DataPacket, code::Subscribe,
        buildTsscPayload(plan.cacheIndex, static_cast<uint32_t>(points.size()), plan.sequence, stream)));
#endif
}

}  // namespace kestrova::sim
