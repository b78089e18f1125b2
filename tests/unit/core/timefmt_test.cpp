/*
 * Checks how one fixed instant, in nanoseconds since 1970, prints as date and time or as clock
 * text, in UTC and in chosen local zones. Local results depend on the TZ variable, so a guard has
 * to be alive around those calls.
 */
#include "core/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace kestrova;

namespace {
// The C library rereads TZ on tzset, so each change is followed by one; the setting is
// process-wide.
struct TZGuard {
    explicit TZGuard(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TZGuard() {
        unsetenv("TZ");
        tzset();
    }
};
constexpr int64_t t20250301 = 1740837909LL * 1000000000LL + 123456789;  // 2025-03-01 14:05:09.123456789 UTC
}  // namespace

TEST(TimeFormat, ZonesAndOffsets) {
    struct Case {
        const char* tz;
        const char* dateTime;
        const char* withMillis;
    } cases[] = {
        {"UTC0", "2025-03-01 14:05:09 UTC +0000", "2025-03-01 14:05:09.123 UTC +0000"},
        {"EST5EDT", "2025-03-01 09:05:09 EST -0500", "2025-03-01 09:05:09.123 EST -0500"},
        {"<+0530>-5:30", "2025-03-01 19:35:09 +0530 +0530", "2025-03-01 19:35:09.123 +0530 +0530"},
    };
    // POSIX offsets count west as positive: -5:30 lies east of UTC, so 14:05:09 becomes 19:35:09.
    for (const auto& c : cases) {
        TZGuard g(c.tz);
        EXPECT_EQ(localDateTimeZone(t20250301), c.dateTime) << c.tz;
        EXPECT_EQ(localDateTimeMillisZone(t20250301), c.withMillis) << c.tz;
    }
}

TEST(TimeFormat, ClockTexts) {
    TZGuard g("EST5EDT");
    EXPECT_EQ(utcClockMillis(t20250301), "14:05:09.123");
    EXPECT_EQ(localClockMillis(t20250301), "09:05:09.123");
    // Before 1970: floor division keeps the millisecond part positive.
    EXPECT_EQ(utcClockMillis(-1), "23:59:59.999");
}
