// A committed capture of a real connection between two namespaces: our decoder and
// assembler must give back exactly the bytes each side sent, and the same bytes as
// tshark's reassembly of the file.
#include "stream_reference.hpp"

namespace kestrova::net::reference {
namespace {

TEST(StreamReference, CommittedCaptureMatchesSentBytes) { checkCapture(KV_FIXTURES_DIR, false); }

TEST(StreamReference, CommittedCaptureMatchesTshark) {
    if (!haveTshark()) GTEST_SKIP() << "tshark not installed";
    checkCapture(KV_FIXTURES_DIR, true);
}

}  // namespace
}  // namespace kestrova::net::reference
