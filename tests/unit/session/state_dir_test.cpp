// The reader with a state directory: what one run saves, the next names at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "conn/session.hpp"
#include "session/session_reader.hpp"
#include "session/state_store.hpp"
#include "temp_dir.hpp"
#include "wire.hpp"

namespace kestrova::session {
namespace {

namespace fs = std::filesystem;
using namespace test;
using conn::MetadataSource;
using conn::NameWhy;

constexpr uint8_t kSucceeded = 0x80, kCache = 0x83, kConfigChanged = 0x8A;
constexpr uint8_t kMetadataRefresh = 0x01, kSubscribe = 0x02, kModes = 0x06, kConfirmBufferBlock = 0x08;
const std::string kPub = "10.0.0.1:7165", kSub = "10.0.0.2:50000";
const StateKey kKey{kPub, kSub, "7"};

// The first run: a session on the subscriber's host, UTF-16LE, cache then metadata.
void firstRun(const SessionOptions& opts, const Link& l) {
    SessionReader r(opts);
    r.handle(response(l.pub, kCache, kSubscribe, twoSignalCache(1, 40, TextEncoding::Utf16LE)));
    r.handle(response(l.pub, kSucceeded, kMetadataRefresh, twoSignalMetadata(TextEncoding::Utf16LE)));
    ASSERT_EQ(r.sessionOf(*l.pub)->names().name(40).why, NameWhy::Named);
}

int modeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(StateDirectory, RestartedReaderNamesAtOnceFromEitherDirection) {
    TempDir t;
    const SessionOptions opts{.stateDir = t / "state"};
    firstRun(opts, link(1, kPub, kSub, "7"));
    for (const auto kind : {StateKind::Metadata, StateKind::SignalCache}) {
        const std::string file = opts.stateDir + "/" + StateStore::fileName(kKey, kind);
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
        EXPECT_EQ(modeOf(file), 0640);
    }
    for (const auto& e : fs::directory_iterator(opts.stateDir))
        EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();

    struct Case {
        const char* what;
        bool fromCommand;
    };
    for (const Case c : {Case{"a publisher's answer first", false}, Case{"a subscriber's command first", true}}) {
        SCOPED_TRACE(c.what);
        // The same connection after the restart: new direction objects, the same ends.
        const Link l = link(100, kPub, kSub, "7");
        SessionReader r(opts);
        if (c.fromCommand) r.handle(command(l.cmd, kConfirmBufferBlock, modes(3)));
        else r.handle(response(l.pub, kConfigChanged, 0x02));
        auto s = r.sessionOf(*l.pub);
        ASSERT_TRUE(s);
        const auto n = s->names().name(41);
        EXPECT_EQ(n.why, NameWhy::Named);
        EXPECT_EQ(n.label, "DEV1:VPHM");
        const auto f = s->facts();
        EXPECT_TRUE(f.cacheFromStateDirectory);
        EXPECT_EQ(f.cacheUpdates, 0) << "nothing new came from the publisher";
        EXPECT_EQ(f.metadataSource, MetadataSource::StateDirectory);
        EXPECT_EQ(f.encoding, TextEncoding::Utf16LE);
        EXPECT_EQ(f.version, 2);
        EXPECT_GT(r.counts().bytesHeld.load(), 0) << "what was restored is charged";
    }
    // A monitor that joined after the cache sees only data packets: the router's word
    // of the data direction (a body of no bytes) is enough for the names, and the
    // direction's figures get the session the readers take.
    {
        const Link l = link(300, kPub, kSub, "7");
        SessionReader r(opts);
        FrameBody hello;
        hello.conn = l.pub;
        r.handle(hello);
        const conn::Measures* m = l.pub->figures->measures();
        ASSERT_TRUE(m && m->session());
        EXPECT_EQ(m->session(), r.sessionOf(*l.pub));
        EXPECT_EQ(m->session()->names().name(41).label, "DEV1:VPHM");
    }
    // Another connection finds nothing of it.
    const Link other = link(200, kPub, "10.0.0.2:50001", "7");
    SessionReader r(opts);
    r.handle(command(other.cmd, kModes, modes(0x202)));
    EXPECT_EQ(r.sessionOf(*other.pub)->names().name(41).why, NameWhy::NoCache);
}

TEST(StateDirectory, OversizeRecordsAreNotWrittenAndTheReaderGoesOn) {
    TempDir t;
    const SessionOptions opts{.stateDir = t.path(), .stateDirBytes = 64};
    const Link l = link(1, kPub, kSub, "7");
    firstRun(opts, l);
    EXPECT_TRUE(fs::is_empty(t.path()));
}

TEST(StateDirectory, DamagedFileIsIgnoredAndRemoved) {
    TempDir t;
    const SessionOptions opts{.stateDir = t.path()};
    firstRun(opts, link(1, kPub, kSub, "7"));
    const std::string cacheFile = t / StateStore::fileName(kKey, StateKind::SignalCache);
    {
        std::fstream f(cacheFile, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-5, std::ios::end);
        f.put('\x55');
    }
    const Link l = link(100, kPub, kSub, "7");
    SessionReader r(opts);
    r.handle(response(l.pub, kConfigChanged, 0x02));
    auto s = r.sessionOf(*l.pub);
    EXPECT_EQ(s->names().name(41).why, NameWhy::NoCache);
    EXPECT_EQ(s->facts().metadataSource, MetadataSource::StateDirectory) << "the whole metadata file still counts";
    EXPECT_FALSE(fs::exists(cacheFile));
}

TEST(StateDirectory, UnusableDirectoryNeverStopsTheReader) {
    TempDir t;
    std::ofstream(t / "file") << "x";
    const SessionOptions opts{.stateDir = t / "file/state"};
    const Link l = link(1, kPub, kSub, "7");
    SessionReader r(opts);
    r.handle(response(l.pub, kCache, kSubscribe, twoSignalCache(0, 1, TextEncoding::Utf8)));
    EXPECT_EQ(r.sessionOf(*l.pub)->names().name(1).key, "PPA:1");
}

}  // namespace
}  // namespace kestrova::session
