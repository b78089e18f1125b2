// Each way a TSSC packet fails is counted once under its kind, and the reason it
// leaves on the connection reads as the same bounded label; every note a data packet
// can leave comes with the reason of its own label.
#include <gtest/gtest.h>

#include "diag/events.hpp"
#include "latency/data_monitor.hpp"
#include "latency/timestamps.hpp"
#include "metrics/exposition.hpp"
#include "unit/latency/payloads.hpp"

namespace kestrova {
namespace {

using testpayload::compact;
using testpayload::record;
using testpayload::tsscPayload;
using testpayload::unix2026;

const std::vector<uint8_t> truncatedStream = {0x01, 0x51, 0x11, 0x80, 0x80, 0xE0, 0xA7, 0x8B, 0x99, 0x92,
                                              0xEF, 0x08, 0x31, 0x00, 0xF8, 0x00, 0x00, 0x80, 0x3F};

TEST(DecodeFailures, CountedByKindAndNamedAlike) {
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        DecodeFailure kind;
        // The connection's reason label when it is not the kind's own: a slot joined
        // between sequence starts is counted as out of sequence but says it joined.
        const char* label = nullptr;
    };
    const std::vector<uint8_t>& truncated = truncatedStream;
    const Case cases[] = {
        {"seven bytes", {0x08, 0, 0, 0, 0, 85, 0}, DecodeFailure::ShortBuffer},
        {"version 84", tsscPayload(0, 0, {}, 84), DecodeFailure::UnsupportedVersion},
        {"joined at 17", tsscPayload(0, 17, {}), DecodeFailure::OutOfSequence, "joined_mid_sequence"},
        {"stream cut short", tsscPayload(0, 0, truncated), DecodeFailure::DecodePanic},
        {"time code after timestamp2", tsscPayload(0, 0, {0x10, 0x08}), DecodeFailure::DecodeError},
    };
    for (const Case& c : cases) {
        DecoderPair pair;
        Extraction ex = decodeTimestamps(c.payload, pair, BaseTimes{}, 8);
        EXPECT_FALSE(ex.ok) << c.what;
        ASSERT_TRUE(ex.failure.has_value()) << c.what;
        EXPECT_EQ(*ex.failure, c.kind) << c.what;
        const auto k = static_cast<std::size_t>(c.kind);
        EXPECT_EQ(metrics::latencyReason(false, ex.reason), c.label ? c.label : decodeFailureNames[k])
            << c.what << ": " << ex.note;

        // The data packet monitor counts it under its kind, and nothing else.
        Channel<ArrivalTick> pps(4);
        Channel<LatencySample> lat(4);
        DataPacketMonitor m(pps, lat, {[] { return unix2026; }, [] { return int64_t{0}; }, nullptr});
        std::vector<uint8_t> body = {0x82, 0x00, 0, 0, 0, 0};  // a DataPacket body: code, command, length
        body.insert(body.end(), c.payload.begin(), c.payload.end());
        m.handle(FrameBody::fromBytes(std::move(body)));
        for (std::size_t i = 0; i < decodeFailureNames.size(); ++i)
            EXPECT_EQ(m.decodeFailures().byKind[i].load(), i == k ? 1 : 0) << c.what << ": " << decodeFailureNames[i];
    }
}

// The note a packet leaves and the reason label it is counted under are made at the
// same place, one as text and one as a value: each way a data packet gives no
// latency must carry the label of its own note, whichever stage gave up on it.
TEST(DecodeFailures, EveryNoteComesWithItsReason) {
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        const char* notePrefix;
        const char* reason;
    };
    const std::vector<uint8_t> thirty(30, 0);
    const Case cases[] = {
        {"four bytes", {0x02, 0, 0, 0}, "data packet too short", "too_short"},
        {"no form flag", compact(1, std::vector<uint8_t>(17, 0), 0x00), "non-compact payload", "not_compact"},
        {"record size 10", compact(3, thirty), "no timestamps in measurements", "no_timestamps"},
        {"count 0", compact(0, thirty), "unexpected measurement layout", "unexpected_layout"},
        {"offset record, no base time", compact(1, record(11, 0, 5)), "waiting for base times",
         "waiting_for_base_times"},
        {"timestamp 0", compact(1, record(17, 0, 0)), "implausible measurement times", "implausible"},
        {"tssc, no measurements", tsscPayload(0, 0, {}), "no timestamps decoded", "no_timestamps"},
        {"tssc seven bytes", {0x08, 0, 0, 0, 0, 85, 0}, "short TSSC buffer", "short_buffer"},
        {"tssc version 84", tsscPayload(0, 0, {}, 84), "unsupported TSSC version 84", "unsupported_version"},
        {"tssc joined at 17", tsscPayload(0, 17, {}), "TSSC joined between sequence starts", "joined_mid_sequence"},
        {"tssc cut short", tsscPayload(0, 0, truncatedStream), "TSSC decode panic", "decode_panic"},
        {"tssc time code after timestamp2", tsscPayload(0, 0, {0x10, 0x08}), "TSSC decode error", "decode_error"},
    };
    for (const Case& c : cases) {
        DecoderPair pair;
        const LatencySample s = buildLatencySample(decodeTimestamps(c.payload, pair, BaseTimes{}, 8), unix2026);
        EXPECT_FALSE(s.Valid) << c.what;
        EXPECT_EQ(s.Note.rfind(c.notePrefix, 0), 0u) << c.what << ": " << s.Note;
        EXPECT_EQ(metrics::latencyReason(s.Valid, s.Reason), c.reason) << c.what << ": " << s.Note;
    }
}

}  // namespace
}  // namespace kestrova
