#include "tools/sttp-sim/sim.hpp"

#include "tools/tssc-encoder/tssc_encoder.hpp"

namespace kestrova::sim {

namespace {
// The default covers TSSC as well as Compact13: the compact encoder is constructed for every
// format, because initialBaseTimes() uses it even when the data goes out as TSSC.
int recordSizeOf(DataFormat f) {
    switch (f) {
    case DataFormat::Compact11: return 11;
    case DataFormat::Compact17: return 17;
    default: return 13;
    }
}
}  // namespace

// One encoder per cache index: each index is its own compression state on the
// receiving side, with its own sequence.
struct PayloadMaker::Tssc {
    Tssc(CacheIndexMode mode, uint32_t resetEvery) : sequencer(mode, resetEvery) {}
    TsscSequencer sequencer;
    kestrova::TsscEncoder encoders[2];
};

PayloadMaker::PayloadMaker(const PublishOptions& opts)
    : format_(opts.format),
      compact_(recordSizeOf(opts.format), static_cast<uint64_t>(opts.baseLeadMs) * ticksPerMillisecond),
      tssc_(std::make_unique<Tssc>(opts.cacheIndex, opts.resetEvery)) {}

// Defined here, where Tssc is a complete type, because unique_ptr needs the full definition to
// delete it.
PayloadMaker::~PayloadMaker() = default;

// Prepares the compact encoder with a single point that carries only a time, then returns the
// resulting base times. The result of prepare() is ignored because the caller sends these base
// times in any case.
Bytes PayloadMaker::initialBaseTimes(uint64_t firstTicks) {
    Point p;
    p.ticks = firstTicks;
    compact_.prepare({&p, 1});
    return compact_.baseTimes().payload();
}

void PayloadMaker::makeFrames(std::span<const Point> points, std::vector<Bytes>& frames, uint32_t cacheSlot) {
    if (format_ != DataFormat::Tssc) {
        if (compact_.prepare(points))
            frames.push_back(buildResponseFrame(code::UpdateBaseTimes, code::Subscribe, compact_.baseTimes().payload()));
        frames.push_back(buildResponseFrame(code::DataPacket, code::Subscribe, compact_.encode(points, cacheSlot)));
        return;
    }
    TsscPacketPlan plan = tssc_->sequencer.next(cacheSlot);
    auto& enc = tssc_->encoders[plan.cacheIndex];
    if (plan.freshEncoder) enc.reset();
    enc.beginPacket();
    for (const Point& p : points)
        enc.add(static_cast<int32_t>(p.id), static_cast<int64_t>(p.ticks), uint32_t{p.stateFlags}, p.valueBits);
    auto stream = enc.finishPacket();
    frames.push_back(buildResponseFrame(
        code::DataPacket, code::Subscribe,
        buildTsscPayload(plan.cacheIndex, static_cast<uint32_t>(points.size()), plan.sequence, stream)));
}

}  // namespace kestrova::sim
