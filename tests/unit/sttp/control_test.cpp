/*
 * Checks how STTP response bodies become time-stamped log lines, first by calling the interpreter
 * directly and then by running it as tasks between two channels. The direct tests compare the full
 * text, the process-wide message counter and the base times read from fixed offsets. The task
 * tests send bodies into one channel, take lines from the other, and pin down the two ways out:
 * cancellation and the closing of the line channel. Expected times are in UTC, which a global test
 * environment sets before the tests run.
 */
#include "sttp/control.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "core/timefmt.hpp"
#include "diag/debug.hpp"

namespace kestrova {
namespace {

// 2025-03-01 14:05:09 UTC
constexpr int64_t kWhen = 1740837909LL * 1000000000LL + 123456789;

// The expected line text spells out a zone, so the process zone must not depend on the machine.
// tzset makes the C library take up the new TZ value.
class UTCZone : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
// Registering during static initialisation puts the environment in place before the tests start.
// GoogleTest takes ownership of the pointer, so nothing here deletes it.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new UTCZone);

// Pads with zeros up to totalLen but never shortens: a head longer than totalLen comes back whole,
// and the default of 0 means no padding.
std::vector<uint8_t> body(std::initializer_list<uint8_t> head, std::size_t totalLen = 0) {
    std::vector<uint8_t> b(head);
    if (b.size() < totalLen) b.resize(totalLen, 0);
    return b;
}

TEST(Interpreter, LinesByResponseAndCommand) {
    struct Case {
        std::vector<uint8_t> body;
        const char* message;  // nullptr: no line
        bool counted;
    };
    // The table keeps only c_str() of this text, so the string must outlive the cases.
    const std::string crypto =
        "remote end attempted to use STTP cryptography, which is disabled for security reasons. For security, wrap "
        "the STTP connection in a tunnel";
    // A body needs two bytes, response code and command, to be counted: {0x80} and the empty body
    // leave the counter alone. From there on counting does not depend on a line being written, as
    // the unknown code 0x00 shows. Success for commands 0x01, 0x02 and 0x06 has its own wording;
    // the other success rows expect the "unexpected" text.
    const Case cases[] = {
        {body({0x80, 0x01}), "Recieved Metadata", true},
        {body({0x80, 0x02}), "Received success code in response to command 'Subscribe'", true},
        {body({0x80, 0x06}), "Received success code in response to command 'DefineOperationalModes'", true},
        {body({0x80, 0x09}), "unexpected success code in response to command we don't send: ConfirmUpdateBaseTimes",
         true},
        {body({0x80, 0x42}), "unexpected success code in response to command we don't send: 0x42", true},
        {body({0x80, 0x00}), "unexpected success code in response to command we don't send: Connect", true},
        {body({0x81, 0x02}), "received failure code in response to 'Subscribe', abandoning connection", true},
        {body({0x81, 0xDF}), "received failure code in response to 'UserCommand15', abandoning connection", true},
        {body({0x83, 0x00, 0, 0, 0, 0}), "Update Signal Index Cache", true},
        {body({0x84, 0x00}), "Update Base Times", true},
        {body({0x85, 0x00}), crypto.c_str(), true},
        {body({0x88, 0x00}), "buffer blocks are not presently supported", true},
        {body({0x89, 0x00}), "Notification", true},
        {body({0x8A, 0x00}), "Request Metadata Change", true},
        {body({0x82, 0x00}), nullptr, true},
        {body({0x86, 0x00}), nullptr, true},
        {body({0x87, 0x00}), nullptr, true},
        {body({0xE5, 0x00}), nullptr, true},
        {body({0xFF, 0x00}), nullptr, true},
        {body({0x00, 0x01}), nullptr, true},
        {body({0x80}), nullptr, false},
        {body({}), nullptr, false},
    };
    const std::string stamp = localDateTimeZone(kWhen);
    for (const auto& c : cases) {
        // The counter is global and other tests move it too, so only the difference is compared.
        const int64_t before = dbgSttpMsgs.load();
        auto line = interpretSTTPBody(c.body, kWhen);
        EXPECT_EQ(dbgSttpMsgs.load() - before, c.counted ? 1 : 0) << testing::PrintToString(c.body);
        if (c.message == nullptr) {
            EXPECT_FALSE(line.has_value()) << *line;
        } else {
            // ASSERT rather than EXPECT, because the next check dereferences the optional.
            ASSERT_TRUE(line.has_value()) << testing::PrintToString(c.body);
            EXPECT_EQ(*line, stamp + "\t" + c.message);
        }
    }
}

TEST(Interpreter, TimeTextIsLocalDateTimeWithZone) {
    auto line = interpretSTTPBody(body({0x89, 0x00}), kWhen);
    ASSERT_TRUE(line);
    // The 123456789 ns in kWhen do not show: the text stops at whole seconds.
    EXPECT_EQ(*line, "2025-03-01 14:05:09 UTC +0000\tNotification");
}

TEST(BaseTimes, ReadOnlyFromBodiesThatHoldBoth) {
    // 25 bytes: one short of the second offset. Nothing is read, the line still comes.
    auto b = body({0x84, 0x00, 0, 0, 0, 20}, 25);
    // Non-zero filler from the first offset's position on, so a partial read could not pass for an
    // untouched zero.
    for (int i = 10; i < 25; ++i) b[i] = 0x7F;
    EXPECT_FALSE(captureBaseTimes(b));
    auto line = interpretSTTPBody(b, kWhen);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\tUpdate Base Times"), std::string::npos);

    // 26 bytes, big-endian, signed; the payload length field (here a lie) is ignored.
    auto full = body({0x84, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xBB, 0xCC, 0xDD,  //
                      0x08, 0xD9, 0x6A, 0x0B, 0x12, 0x34, 0x56, 0x78,                 //
                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
    // Six header bytes, four payload bytes before the offsets, then two 8-byte offsets at 10 and
    // 18: 6 + 4 + 16 = 26.
    ASSERT_EQ(full.size(), 26u);
    EXPECT_EQ(captureBaseTimes(full), (BaseTimes{0x08D96A0B12345678LL, -2}));

    // Longer bodies read the same offsets; trailing bytes do not matter.
    full.resize(40, 0x55);
    // Byte 10 is the top byte of the first offset, so clearing it turns 0x08D9... into 0x00D9...
    // and leaves the second offset at -2.
    full[10] = 0;
    EXPECT_EQ(captureBaseTimes(full), (BaseTimes{0x00D96A0B12345678LL, -2}));
}

TEST(InterpreterTask, TurnsBodiesIntoLinesAndEndsOnCancel) {
    Channel<FrameBody> sttpChan(16);
    Channel<std::string> msgChan(16);
    WaitGroup wg;
    std::stop_source stop;
    const int64_t before = dbgSttpMsgs.load();
    constexpr int tasks = 3;
    std::vector<std::jthread> threads;
    for (int i = 0; i < tasks; ++i) {
        // Counted before the thread starts, so the group cannot look finished while a task is
        // still on its way up.
        wg.add(1);
        threads.emplace_back([&] { handleSTTPPackets(stop.get_token(), wg, sttpChan, msgChan); });
    }
    sttpChan.send(FrameBody::fromBytes({0x80, 0x01}));
    sttpChan.send(FrameBody::fromBytes({0x86, 0x00}));  // counted, no line
    sttpChan.send(FrameBody::fromBytes({0x80}));        // skipped
    // A body that views part of a larger frame buffer (as the router forwards it).
    sttpChan.send(FrameBody({0, 0, 0, 6, 0x89, 0x00, 0, 0, 0, 0}, 4));

    std::vector<std::string> got;
    // Blocks until both expected lines have arrived, which also keeps the stop request below from
    // overtaking them.
    for (int i = 0; i < 2; ++i) got.push_back(*msgChan.receive());
    // Three tasks may deliver in either order, so the lines are sorted by the text after the tab;
    // the time stamps in front say nothing about which is which.
    std::sort(got.begin(), got.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find('\t')) < b.substr(b.find('\t'));
    });
    EXPECT_NE(got[0].find("\tNotification"), std::string::npos);
    EXPECT_NE(got[1].find("\tRecieved Metadata"), std::string::npos);

    stop.request_stop();
    // Destroying a jthread joins it. Its own stop request does not reach the handler, which was
    // given the token of `stop`, so request_stop above must come first.
    threads.clear();
    EXPECT_EQ(wg.count(), 0);
    EXPECT_EQ(msgChan.size(), 0u);
    // The bodies starting 0x80 0x01, 0x86 and 0x89 count; the one-byte body does not.
    EXPECT_EQ(dbgSttpMsgs.load() - before, 3);
}

TEST(InterpreterTask, ParkedOnFullMsgChanLeavesWhenChannelCloses) {
    // The line send waits as long as msgChan is full and ignores cancellation: the
    // driver's close of msgChan is what releases it at shutdown.
    Channel<FrameBody> sttpChan(16);
    Channel<std::string> msgChan(1);
    WaitGroup wg;
    std::stop_source stop;
    wg.add(2);
    // The threads are declared after the channels and the group, so they are joined before the
    // objects they refer to are destroyed.
    std::jthread a([&] { handleSTTPPackets(stop.get_token(), wg, sttpChan, msgChan); });
    std::jthread b([&] { handleSTTPPackets(stop.get_token(), wg, sttpChan, msgChan); });
    // Of six bodies, one line fills msgChan, each task holds another, and three bodies remain in
    // sttpChan, the number the loop below waits for.
    for (int i = 0; i < 6; ++i) sttpChan.send(FrameBody::fromBytes({0x89, 0x00}));
    while (sttpChan.size() > 3) std::this_thread::yield();  // both tasks hold a line
    stop.request_stop();
    EXPECT_FALSE(wg.waitFor(std::chrono::milliseconds(50)));  // parked in send
    // Without this close the jthread destructors would wait for tasks that stay parked.
    msgChan.close();
    EXPECT_TRUE(wg.waitFor(std::chrono::seconds(10)));
    EXPECT_EQ(wg.count(), 0);
}

}  // namespace
}  // namespace kestrova
