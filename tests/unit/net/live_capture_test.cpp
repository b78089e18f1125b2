// Captures a fresh connection between two namespaces (the fixture generator run
// live) and checks it like the committed capture. Needs root, iproute2, python3,
// dumpcap and tshark.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "stream_reference.hpp"

namespace kestrova::net::reference {
namespace {

TEST(LiveCapture, TwoNamespaceConnectionMatchesSentBytesAndTshark) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (std::system("command -v ip >/dev/null && command -v python3 >/dev/null && command -v dumpcap >/dev/null") !=
            0 ||
        !haveTshark()) {
        GTEST_SKIP() << "needs ip, python3, dumpcap and tshark";
    }
    char tmpl[] = "/tmp/kvC-live-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string cmd = std::string("python3 ") + KV_FIXTURES_DIR + "/make_sttp_stream.py " + dir + " 7";
    const int rc = std::system(cmd.c_str());
    if (rc == 0) checkCapture(dir, true);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(rc, 0) << "capture script failed";
}

}  // namespace
}  // namespace kestrova::net::reference
