// Each way a TSSC packet fails is counted once under its kind, and the note it leaves
// on the connection maps to the same bounded reason label: the counters, the notes
// and the exposition's reasons are written in three places and must agree.
#include <gtest/gtest.h>

#include "diag/events.hpp"
#include "latency/timestamps.hpp"
#include "metrics/exposition.hpp"
#include "unit/latency/payloads.hpp"

namespace kestrova {
namespace {

using testpayload::tsscPayload;

TEST(DecodeFailures, CountedByKindAndNamedAlike) {
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        DecodeFailure kind;
    };
    const std::vector<uint8_t> truncated = {0x01, 0x51, 0x11, 0x80, 0x80, 0xE0, 0xA7, 0x8B, 0x99, 0x92,
                                            0xEF, 0x08, 0x31, 0x00, 0xF8, 0x00, 0x00, 0x80, 0x3F};
    const Case cases[] = {
        {"seven bytes", {0x08, 0, 0, 0, 0, 85, 0}, DecodeFailure::ShortBuffer},
        {"version 84", tsscPayload(0, 0, {}, 84), DecodeFailure::UnsupportedVersion},
        {"joined at 17", tsscPayload(0, 17, {}), DecodeFailure::OutOfSequence},
        {"stream cut short", tsscPayload(0, 0, truncated), DecodeFailure::DecodePanic},
        {"time code after timestamp2", tsscPayload(0, 0, {0x10, 0x08}), DecodeFailure::DecodeError},
    };
    for (const Case& c : cases) {
        std::array<int64_t, decodeFailureNames.size()> before{};
        for (std::size_t i = 0; i < before.size(); ++i) before[i] = dbgDecodeFailures[i].load();
        DecoderPair pair;
        Extraction ex = decodeTimestamps(c.payload, pair, BaseTimes{}, 8);
        EXPECT_FALSE(ex.ok) << c.what;
        const auto k = static_cast<std::size_t>(c.kind);
        for (std::size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(dbgDecodeFailures[i].load() - before[i], i == k ? 1 : 0) << c.what << ": " << decodeFailureNames[i];
        EXPECT_EQ(metrics::latencyReason(false, ex.note), decodeFailureNames[k]) << c.what << ": " << ex.note;
    }
}

}  // namespace
}  // namespace kestrova
