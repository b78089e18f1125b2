#include "diag/debug.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace kestrova;

namespace {
std::string slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}
// The documented STATS line, whole: ten fields in this order and nothing after them.
bool isStatsLine(const std::string& l) {
    static const std::regex stats(
        "STATS ring=-?[0-9]+ withPayload=-?[0-9]+ payloadBytes=-?[0-9]+ ringDrops=[0-9]+ \\| streamBytes=-?[0-9]+ "
        "framesEmitted=-?[0-9]+ resyncDrops=-?[0-9]+ \\| framesFwd=-?[0-9]+ sttpMsgs=-?[0-9]+ dataPackets=-?[0-9]+");
    return std::regex_match(l, stats);
}
std::string tmpPath(const char* name) {
    return std::string(testing::TempDir()) + "/kv-" + std::to_string(getpid()) + "-" + name;
}
}  // namespace

// The log can be switched on only once per process, so each death-style scenario
// runs in its own child process.
TEST(DebugLogDeathTest, ExistingFileIsTruncatedAndStartsWithTheStartLine) {
    std::string p = tmpPath("log");
    { std::ofstream(p) << "old content that must vanish\nline two\n"; }
    EXPECT_EXIT(
        {
            initDebugAt(p);
            dbgLog("hello %d", 42);
            uint8_t frame[100];
            for (int i = 0; i < 100; ++i) frame[i] = static_cast<uint8_t>(i);
            for (int i = 0; i < 12; ++i) dbgSampleFrame(std::span<const uint8_t>(frame, i == 0 ? 10 : 100));
            dbgStats();
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    auto ls = lines(slurp(p));
    ASSERT_GE(ls.size(), 13u);
    // HH:MM:SS.mmm, one blank, the message.
    EXPECT_EQ(ls[0].size(), 12 + 1 + std::string("Kestrova debug logging started").size());
    EXPECT_EQ(ls[0].substr(13), "Kestrova debug logging started");
    EXPECT_EQ(ls[0][2], ':');
    EXPECT_EQ(ls[0][8], '.');
    EXPECT_EQ(ls[1].substr(13), "hello 42");
    EXPECT_EQ(ls[2].substr(13), "sample frame len=10 head=00010203040506070809");
    EXPECT_EQ(ls[3].substr(13), "sample frame len=100 head=000102030405060708090a0b0c0d0e0f1011121314151617");
    // Only the first ten frames are written.
    EXPECT_EQ(ls[12].substr(13, 6), "STATS ");
    EXPECT_EQ(ls.size(), 13u);
    unlink(p.c_str());
}

TEST(DebugLog, OffByDefaultAndCountersStillCount) {
    ASSERT_FALSE(dbgIsEnabled());
    int64_t before = dbgStreamBytes.load();
    dbgAdd(dbgStreamBytes, 5);
    EXPECT_EQ(dbgStreamBytes.load(), before + 5);
    int64_t sampledBefore = dbgSampledFrames.load();
    uint8_t f[10] = {};
    dbgSampleFrame(f);
    EXPECT_EQ(dbgSampledFrames.load(), sampledBefore) << "the sampler does not count while the log is off";
    std::stop_source s;
    dbgStatsLoop(s.get_token());  // returns at once with the log off
}

TEST(DebugLog, RingDropsReadThroughPublishedReaderAndKeepLastReading) {
    dbgResetRingDrops();
    EXPECT_EQ(dbgReadRingDrops(), 0u) << "no reader published: 0";
    uint64_t fake = 7;
    dbgPublishDropReader([&](uint64_t& v) {
        v = fake;
        return true;
    });
    EXPECT_EQ(dbgReadRingDrops(), 7u);
    fake = 11;
    dbgUnpublishDropReader();
    fake = 99;
    EXPECT_EQ(dbgReadRingDrops(), 11u) << "after unpublishing, the last reading stands";
    EXPECT_NE(dbgStatsLine().find("ringDrops=11 |"), std::string::npos);
    dbgResetRingDrops();
}

// kestrova_ring_dropped_records_total is a counter: a lookup of the kernel map that
// fails (or a reading below the last) must not make it go backwards, or increase()
// takes the drop to 0 and back for a reset and raises KestrovaRingDrops for nothing.
TEST(DebugLog, RingDropsNeverGoBackwards) {
    struct Step {
        const char* what;
        bool lookupOk;
        uint64_t kernel;  // what a successful lookup reads
        uint64_t shown;
    };
    const Step steps[] = {
        {"first failed lookup, nothing read yet", false, 0, 0},
        {"a reading", true, 5, 5},
        {"lookup fails", false, 0, 5},
        {"the count grew meanwhile", true, 9, 9},
        {"fails twice", false, 0, 9},
        {"fails twice (again)", false, 0, 9},
        {"a reading below the last", true, 3, 9},
        {"grows again", true, 12, 12},
    };
    dbgResetRingDrops();
    const Step* cur = nullptr;
    dbgPublishDropReader([&](uint64_t& v) {
        if (!cur->lookupOk) return false;
        v = cur->kernel;
        return true;
    });
    for (const Step& st : steps) {
        cur = &st;
        EXPECT_EQ(dbgReadRingDrops(), st.shown) << st.what;
    }
    // Withdrawn while the last lookup fails: the last good reading stands.
    const Step failing{"", false, 0, 0};
    cur = &failing;
    dbgUnpublishDropReader();
    EXPECT_EQ(dbgReadRingDrops(), 12u);
    dbgResetRingDrops();
}

// The STATS line has exactly its ten fields, in order, whatever else was counted: a
// host that captures frames twice (several interfaces attached) adds no field to it.
// The duplicate count gets a line of its own, and only once there is one.
TEST(DebugLog, StatsLineKeepsItsFieldsWithDuplicates) {
    const int64_t before = dbgDuplicateRecords.exchange(0);
    struct Case {
        int64_t duplicates;
        const char* duplicatesLine;
    };
    for (const Case& c : {Case{0, ""}, Case{7, "duplicateRecords=7"}}) {
        dbgDuplicateRecords.store(c.duplicates);
        const std::string l = dbgStatsLine();
        EXPECT_TRUE(isStatsLine(l)) << l;
        EXPECT_EQ(dbgDuplicatesLine(), c.duplicatesLine);
    }
    dbgDuplicateRecords.store(before);
}

// What the stats task writes: the STATS line as it is, the duplicates on the next line.
TEST(DebugLogDeathTest, DuplicatesGoOnALineOfTheirOwn) {
    const std::string p = tmpPath("dups-log");
    EXPECT_EXIT(
        {
            initDebugAt(p);
            dbgDuplicateRecords.store(0);
            dbgStats();
            dbgDuplicateRecords.store(3);
            dbgStats();
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    const auto ls = lines(slurp(p));
    ASSERT_EQ(ls.size(), 4u) << slurp(p);
    EXPECT_TRUE(isStatsLine(ls[1].substr(13))) << ls[1];
    EXPECT_TRUE(isStatsLine(ls[2].substr(13))) << ls[2];
    EXPECT_EQ(ls[3].substr(13), "duplicateRecords=3");
    unlink(p.c_str());
}

// KV_DEBUG_LOG moves the log of one run; without it (or empty) the log goes to the
// fixed path. Checked through initDebug() itself, in a child each.
TEST(DebugLogDeathTest, LogPathCanBeSetPerRun) {
    EXPECT_EQ(::setenv("KV_DEBUG_LOG", "", 1), 0);
    EXPECT_EQ(dbgLogFile(), dbgLogPath);
    EXPECT_EQ(::unsetenv("KV_DEBUG_LOG"), 0);
    EXPECT_EQ(dbgLogFile(), dbgLogPath);

    const std::string p = tmpPath("per-run-log");
    unlink(p.c_str());
    EXPECT_EXIT(
        {
            ::setenv("KV_DEBUG", "1", 1);
            ::setenv("KV_DEBUG_LOG", p.c_str(), 1);
            initDebug();
            dbgLog("written to the per-run log");
            _exit(dbgIsEnabled() ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    const auto ls = lines(slurp(p));
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[0].substr(13), "Kestrova debug logging started");
    EXPECT_EQ(ls[1].substr(13), "written to the per-run log");
    unlink(p.c_str());
}
