// The TLS session of a connection: shared by its two directions while either is open,
// fresh for a later connection between the same endpoints, and read by reporters while
// the capture thread fills it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "conn/connection.hpp"

namespace kestrova::conn {
namespace {

// The connection table pairs the directions, as the pipeline's does.
Registry table;

std::shared_ptr<Connection> make(const std::string& from, const std::string& to) {
    auto c = std::make_shared<Connection>();
    c->publisher = from;
    c->subscriber = to;
    return c;
}

TEST(TlsSession, TheSameEndpointsOnAnotherVlanAreAnotherConnection) {
    auto down = make("10.2.0.1:7165", "10.2.0.2:50000"), up = make("10.2.0.2:50000", "10.2.0.1:7165");
    auto tagged = make("10.2.0.1:7165", "10.2.0.2:50000");
    down->vlan = up->vlan = "100";
    tagged->vlan = "10.100";
    for (auto* c : {&down, &up, &tagged}) table.joinTls(**c);
    EXPECT_EQ(down->figures->measure().tlsSession, up->figures->measure().tlsSession);
    EXPECT_NE(down->figures->measure().tlsSession, tagged->figures->measure().tlsSession);
    for (auto* c : {&down, &up, &tagged}) table.leaveTls(**c);
}

TEST(TlsSession, SharedWhileOpenFreshAfter) {
    auto down = make("10.1.0.1:7165", "10.1.0.2:50000"), up = make("10.1.0.2:50000", "10.1.0.1:7165");
    auto other = make("10.1.0.1:7165", "10.1.0.3:50000");
    table.joinTls(*down);
    table.joinTls(*up);
    table.joinTls(*other);
    table.joinTls(*up);  // a second call changes nothing
    EXPECT_EQ(down->figures->measure().tlsSession, up->figures->measure().tlsSession);
    EXPECT_NE(down->figures->measure().tlsSession, other->figures->measure().tlsSession);

    TlsFacts a;
    a.version = "TLS 1.2";
    a.certificate = true;
    a.certificateSubject = "CN=x";
    a.certificateNotAfterUnix = 5;
    down->figures->measure().tlsSession->merge(a);
    TlsFacts b;
    b.serverName = "x.example";
    up->figures->measure().tlsSession->merge(b);
    up->figures->measure().tlsSession->merge(TlsFacts{});  // knowing nothing forgets nothing
    const TlsFacts f = down->figures->measure().tlsSession->facts();
    EXPECT_EQ(f.version, "TLS 1.2");
    EXPECT_EQ(f.serverName, "x.example");
    EXPECT_EQ(f.certificateSubject, "CN=x");

    table.leaveTls(*down);
    table.leaveTls(*down);  // leaving twice must not end the other direction's share
    auto again = make("10.1.0.1:7165", "10.1.0.2:50000");
    table.joinTls(*again);
    EXPECT_EQ(again->figures->measure().tlsSession, up->figures->measure().tlsSession);
    table.leaveTls(*up);
    table.leaveTls(*again);
    auto later = make("10.1.0.2:50000", "10.1.0.1:7165");
    table.joinTls(*later);
    EXPECT_NE(later->figures->measure().tlsSession, up->figures->measure().tlsSession);
    EXPECT_EQ(later->figures->measure().tlsSession->facts().version, "");
    table.leaveTls(*later);
    table.leaveTls(*other);
}

// Reporters read while the capture thread joins, fills and leaves sessions.
TEST(TlsSession, ReadWhileFilled) {
    constexpr int n = 2000;
    std::vector<std::shared_ptr<Connection>> conns;
    for (int i = 0; i < n; ++i)
        conns.push_back(make("10.2.0.1:7165", "10.2.0.2:" + std::to_string(10000 + i / 2)));
    std::atomic<bool> done{false}, reading{false};
    // What a reader sees of a session is always whole: a version and a server name
    // that its own pair's directions merged, or nothing yet; never a torn or foreign
    // value.
    std::atomic<int> foreign{0};
    std::string firstForeign;
    std::thread reader([&] {
        while (!done.load()) {
            for (std::size_t i = 0; i < conns.size(); ++i) {
                const Measures* m = conns[i]->figures->measures();
                if (!m || !m->tls.load(std::memory_order_acquire)) continue;
                const Measures& f = *m;
                if (!f.tlsSession) {
                    if (foreign++ == 0) firstForeign = std::to_string(i) + ": no session";
                    continue;
                }
                const TlsFacts facts = f.tlsSession->facts();
                (void)conns[i]->figures->realStream();
                const std::size_t pair = i / 2 * 2;
                const bool versionOk = facts.version.empty() || facts.version == "TLS 1.2" || facts.version == "TLS 1.3";
                const bool nameOk = facts.serverName.empty() || facts.serverName == "n" + std::to_string(pair) ||
                                    facts.serverName == "n" + std::to_string(pair + 1);
                if ((!versionOk || !nameOk) && foreign++ == 0)
                    firstForeign = std::to_string(i) + ": " + facts.version + " " + facts.serverName;
            }
            reading = true;
        }
    });
    // The sessions are filled while the reader goes over them.
    for (int i = 0; i < 100000 && !reading.load(); ++i) std::this_thread::yield();
    for (int i = 0; i < n; ++i) {
        Connection& c = *conns[static_cast<std::size_t>(i)];
        table.joinTls(c);
        TlsFacts f;
        f.version = i % 2 ? "TLS 1.3" : "TLS 1.2";
        f.serverName = "n" + std::to_string(i);
        c.figures->measure().tlsSession->merge(f);
        // A hello each way: the pair is real once the second direction has shown it.
        c.figures->measure().tlsSession->note(static_cast<uint8_t>(i % 2),
                                    i % 2 ? TlsSession::Shown::ServerHello : TlsSession::Shown::ClientHello);
        EXPECT_EQ(c.figures->realStream(), i % 2 == 1);
        if (i % 2) {
            table.leaveTls(*conns[static_cast<std::size_t>(i - 1)]);
            table.leaveTls(c);
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(foreign.load(), 0) << firstForeign;
    // Each pair (even direction joined first, odd second) shared one session.
    for (int i = 0; i < n; i += 2)
        EXPECT_EQ(conns[static_cast<std::size_t>(i)]->figures->measure().tlsSession,
                  conns[static_cast<std::size_t>(i + 1)]->figures->measure().tlsSession);
}

}  // namespace
}  // namespace kestrova::conn
