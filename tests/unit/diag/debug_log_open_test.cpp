// The debug log path is fixed and lives in world-writable /tmp while the monitor runs
// as root: whatever another user planted there must neither be written through nor
// hold up the start.
#include "diag/debug.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using namespace kestrova;

namespace {

std::string tmpPath(const std::string& name) {
    return std::string(testing::TempDir()) + "/kvR-" + std::to_string(getpid()) + "-" + name;
}

std::string slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Planted {
    const char* name;
    // Makes the thing at `path`; `victim` is a regular file holding "precious".
    std::function<void(const std::string& path, const std::string& victim)> plant;
    const char* warning;  // what the warning says about it
};

class DebugLogPlanted : public testing::TestWithParam<Planted> {};

// Each case runs in a child (the log can be switched on once per process). The child
// gets five seconds: an open that waits for a FIFO reader would otherwise hang here.
TEST_P(DebugLogPlanted, LogStaysOffAndNothingIsWrittenThrough) {
    const Planted& c = GetParam();
    const std::string path = tmpPath(std::string("log-") + c.name);
    const std::string victim = tmpPath(std::string("victim-") + c.name);
    { std::ofstream(victim) << "precious"; }
    c.plant(path, victim);
    EXPECT_EXIT(
        {
            alarm(5);
            initDebugAt(path);
            dbgLog("must not appear");
            _exit(dbgIsEnabled() ? 3 : 0);
        },
        testing::ExitedWithCode(0), std::string("KV_DEBUG set but could not open debug log: .*") + c.warning);
    EXPECT_EQ(slurp(victim), "precious");
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
    unlink(victim.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, DebugLogPlanted,
    testing::Values(
        Planted{"symlink", [](auto& p, auto& v) { ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0); }, ""},
        Planted{"dangling_symlink",
                [](auto& p, auto& v) { ASSERT_EQ(symlink((v + ".absent").c_str(), p.c_str()), 0); }, ""},
        Planted{"hard_link", [](auto& p, auto& v) { ASSERT_EQ(link(v.c_str(), p.c_str()), 0); }, "links"},
        // Nobody reads the FIFO: a blocking open would never return.
        Planted{"fifo", [](auto& p, auto&) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, ""},
        Planted{"directory", [](auto& p, auto&) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, ""}),
    [](const testing::TestParamInfo<Planted>& i) { return std::string(i.param.name); });

// A FIFO with a reader attached opens at once even without O_NONBLOCK; it must still
// be turned down, and the reader must see nothing.
TEST(DebugLogPlantedFifo, ReaderAttachedGetsNothing) {
    const std::string path = tmpPath("fifo-read");
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    EXPECT_EXIT(
        {
            alarm(5);
            initDebugAt(path);
            dbgLog("must not appear");
            _exit(dbgIsEnabled() ? 3 : 0);
        },
        testing::ExitedWithCode(0), "could not open debug log: .*not a regular file");
    char buf[64];
    EXPECT_LE(read(rd, buf, sizeof buf), 0);
    close(rd);
    unlink(path.c_str());
}

}  // namespace
