// The framer's start: a direction that begins with a TLS handshake is read as TLS and
// never framed; anything else is framed exactly as before, held-back bytes included.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "analysis/framing.hpp"
#include "analysis/tls_direction.hpp"
#include "conn/connection.hpp"
#include "diag/debug.hpp"
#include "frame_bytes.hpp"
#include "unit/tls/tls_bytes.hpp"

namespace kestrova {
namespace {

using testframes::frame;
using tlsbytes::Bytes;
using tlsbytes::cat;

constexpr int64_t expiry = 1798761600;  // 2027-01-01 00:00:00 UTC

std::shared_ptr<conn::Connection> direction(const std::string& from, const std::string& to) {
    static uint64_t id = uint64_t{1} << 40;
    auto c = std::make_shared<conn::Connection>();
    c->id = ++id;
    c->publisher = from;
    c->subscriber = to;
    return c;
}

// The connection table the framers' TLS directions join, as a pipeline's would.
conn::Registry& table() {
    static conn::Registry t;
    return t;
}

// Kept in the table (what the connections view lists); the per-connection series
// follow once the direction has shown it is more than one segment.
bool listed(uint64_t id) {
    for (const auto& e : table().snapshotAll(0))
        if (e.id == id) return true;
    return false;
}

// Feeds `bytes` in pieces of `piece`, each marked as a segment start.
void feed(STTPFramer& f, const Bytes& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        f.onData(std::span<const uint8_t>(bytes).subspan(at, std::min(piece, bytes.size() - at)),
                 net::Delivery{0, true});
}

const Bytes& clientStream() {
    static const Bytes b = cat({tlsbytes::handshakeRecords(tlsbytes::clientHello(tlsbytes::sniExtension("pmu.example"))),
                                tlsbytes::record(20, {1}), tlsbytes::record(23, Bytes(5000, 0x17))});
    return b;
}
const Bytes& serverStream() {
    static const Bytes b =
        cat({tlsbytes::handshakeRecords(cat({tlsbytes::serverHello(0),
                                             tlsbytes::certificateMessage({tlsbytes::makeCertificate("pdc.example", expiry)}),
                                             tlsbytes::message(14, {})}),
                                        1000, 3),
             tlsbytes::record(20, {1}), tlsbytes::record(23, Bytes(20000, 0x03)), tlsbytes::record(23, Bytes(300, 0x80))});
    return b;
}

TEST(TlsStart, TlsDirectionsAreNeverFramedAndAreListed) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1448}, std::size_t{65536}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        FrameChannel out(1000);
        auto c = direction("10.0.0.2:40000", "10.0.0.1:7165");
        const int64_t drops = dbgResyncDrops.load(), streamed = dbgStreamBytes.load(), cut = dbgFramesEmitted.load();
        {
            STTPFramer f(out, {}, c, &table());
            feed(f, clientStream(), piece);
            ASSERT_NE(f.tls(), nullptr);
            // A ClientHello alone is what a forger sends: no evidence of a connection.
            EXPECT_FALSE(f.carriedMessages());
            EXPECT_EQ(f.held(), 0u);           // the reader stopped at the encrypted records
            f.onEnd();
        }
        EXPECT_EQ(out.size(), 0u);
        EXPECT_EQ(dbgFramesEmitted.load() - cut, 0);
        EXPECT_EQ(dbgResyncDrops.load() - drops, 0);
        EXPECT_EQ(dbgStreamBytes.load() - streamed, static_cast<int64_t>(clientStream().size()));
        EXPECT_TRUE(c->figures->measure().tls.load());
        EXPECT_FALSE(c->figures->measure().tlsServer.load());
        EXPECT_EQ(c->figures->measure().tlsSession->facts().serverName, "pmu.example");
        EXPECT_TRUE(listed(c->id));
        EXPECT_FALSE(c->figures->realStream());
    }
}

// A TLS connection is a real stream (series of its own, a rank above the unproven
// ones) only once both of its directions have shown it: a hello of each kind, one
// per direction, or for a connection joined after its handshake records both ways.
TEST(TlsStart, RealOnlyWithEvidenceFromBothDirections) {
    const Bytes clientHello = tlsbytes::handshakeRecords(tlsbytes::clientHello(tlsbytes::sniExtension("pmu.example")));
    const Bytes serverHello = tlsbytes::handshakeRecords(tlsbytes::serverHello(0));
    const Bytes records = cat({tlsbytes::record(23, Bytes(300, 0x80)), tlsbytes::record(23, Bytes(200, 0x80))});
    struct Side {
        const Bytes* bytes;  // null: this direction is not seen
        bool joined;
        bool reverse;  // the reverse direction's endpoints (else a second direction alike)
    };
    struct Case {
        const char* name;
        Side a, b;
        bool real;
    };
    const Case cases[] = {
        {"a ClientHello alone", {&clientHello, false, false}, {nullptr, false, true}, false},
        {"a ServerHello alone", {&serverHello, false, false}, {nullptr, false, true}, false},
        {"ClientHello one way, ServerHello the other", {&clientHello, false, false}, {&serverHello, false, true}, true},
        {"ServerHello first, then the ClientHello", {&serverHello, false, false}, {&clientHello, false, true}, true},
        {"two ClientHellos, one each way", {&clientHello, false, false}, {&clientHello, false, true}, false},
        {"both hellos on two directions of the same side", {&clientHello, false, false}, {&serverHello, false, false},
         false},
        {"joined: records both ways", {&records, true, false}, {&records, true, true}, true},
        {"joined: records one way", {&records, true, false}, {nullptr, true, true}, false},
        {"a ClientHello one way, records without a ServerHello the other", {&clientHello, false, false},
         {&records, true, true}, false},
    };
    int port = 41000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ++port;
        const std::string client = "10.0.9.2:" + std::to_string(port), server = "10.0.9.1:7165";
        FrameChannel out(1000);
        std::vector<std::shared_ptr<conn::Connection>> conns;
        std::vector<std::unique_ptr<STTPFramer>> framers;
        for (const Side* side : {&k.a, &k.b}) {
            if (!side->bytes) continue;
            const bool rev = side == &k.b && side->reverse;
            conns.push_back(rev ? direction(server, client) : direction(client, server));
            framers.push_back(std::make_unique<STTPFramer>(out, std::stop_token{}, conns.back(), &table()));
            if (side->joined) framers.back()->onGap();
            feed(*framers.back(), *side->bytes, 1448);
        }
        for (std::size_t i = 0; i < conns.size(); ++i) {
            ASSERT_NE(framers[i]->tls(), nullptr);
            EXPECT_EQ(conns[i]->figures->realStream(), k.real) << "direction " << i;
            EXPECT_EQ(framers[i]->carriedMessages(), k.real) << "direction " << i;
        }
        for (auto& f : framers) f->onEnd();
        EXPECT_EQ(out.size(), 0u);
    }
}

TEST(TlsStart, AJoinedDirectionAndAGapAfterTheStart) {
    FrameChannel out(1000);
    auto c = direction("10.0.0.3:40000", "10.0.0.1:7165");
    STTPFramer f(out, {}, c, &table());
    f.onGap();  // joined: the reassembler says so before the first bytes
    const int64_t drops = dbgResyncDrops.load();
    const Bytes& s = serverStream();
    feed(f, Bytes(s.begin(), s.begin() + 200), 200);
    f.onGap();  // the rest of the handshake is lost: no frames from what follows either
    feed(f, Bytes(s.begin() + 400, s.end()), 1448);
    feed(f, frame(0x82, 0x00, {1, 2, 3}), 100);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(dbgResyncDrops.load() - drops, 0);
    ASSERT_NE(f.tls(), nullptr);
    EXPECT_EQ(f.tls()->reader().stopReason(), tls::StopReason::Gap);
    EXPECT_EQ(c->figures->measure().tlsSession->facts().version, "TLS 1.2");
    EXPECT_FALSE(c->figures->measure().tlsSession->facts().certificate);
}

// A TLS connection joined after its handshake: its direction starts with protected
// records. Shown as TLS with nothing known, never framed; the same bytes on a direction
// seen from its start are no TLS start and are framed (dropped) as before.
TEST(TlsStart, JoinedAfterTheHandshake) {
    const Bytes records = cat({tlsbytes::record(23, Bytes(1200, 0x80)), tlsbytes::record(23, Bytes(900, 0x00)),
                               tlsbytes::record(23, Bytes(300, 0x80))});
    for (bool joined : {true, false}) {
        SCOPED_TRACE(joined ? "joined" : "from the start");
        FrameChannel out(1000);
        auto c = direction("10.0.0.7:7165", "10.0.0.2:40007");
        const int64_t drops = dbgResyncDrops.load(), streamed = dbgStreamBytes.load();
        STTPFramer f(out, {}, c, &table());
        if (joined) f.onGap();
        feed(f, records, 1448);
        EXPECT_EQ(out.size(), 0u);
        EXPECT_EQ(dbgStreamBytes.load() - streamed, static_cast<int64_t>(records.size()));
        if (joined) {
            ASSERT_NE(f.tls(), nullptr);
            EXPECT_EQ(dbgResyncDrops.load() - drops, 0);
            EXPECT_TRUE(listed(c->id));
            EXPECT_EQ(c->figures->measure().tlsSession->facts().version, "");
            EXPECT_EQ(f.held(), 0u);
        } else {
            EXPECT_EQ(f.tls(), nullptr);
            EXPECT_FALSE(c->figures->isTls());
        }
    }
}

// Bytes held back to judge the start reach the framer as they would have without the
// check: a start that only looked like TLS for a few bytes is framed (or dropped) as
// before, in every cut.
TEST(TlsStart, StartsThatAreNotTlsAreFramedAsBefore) {
    const Bytes f1 = frame(0x80, 0x01, {1, 2}), f2 = frame(0x8A, 0x00, Bytes(40, 0x16));
    struct Case {
        const char* name;
        Bytes stream;
        bool gapAfter3;     // a gap after the first three bytes
        std::size_t frames;  // frames cut
        int64_t drops;
    };
    const Case cases[] = {
        {"STTP", cat({f1, f2}), false, 2, 0},
        {"handshake type, then no TLS version", cat({{0x16, 0x03, 0x09}, f1, f2}), false, 2, 3},
        {"record of an STTP-like length", cat({{0x16, 0x03, 0x01, 0x00, 0x02}, f1}), false, 1, 5},
        {"certificate, not a hello", cat({{0x16, 0x03, 0x01, 0x00, 0x10, 0x0b}, f1}), false, 1, 6},
        {"gap after a TLS-like start", cat({{0x16, 0x03, 0x01}, f1, f2}), true, 2, 3},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            FrameChannel out(1000);
            const int64_t drops = dbgResyncDrops.load(), streamed = dbgStreamBytes.load();
            STTPFramer f(out, {});
            if (c.gapAfter3) {
                feed(f, Bytes(c.stream.begin(), c.stream.begin() + 3), piece);
                f.onGap();
                // After a gap the framer waits for a segment that begins with a frame.
                feed(f, Bytes(c.stream.begin() + 3, c.stream.end()), c.stream.size());
            } else {
                feed(f, c.stream, piece);
            }
            EXPECT_EQ(f.tls(), nullptr);
            EXPECT_EQ(out.size(), c.frames);
            EXPECT_EQ(dbgResyncDrops.load() - drops, c.drops);
            EXPECT_EQ(dbgStreamBytes.load() - streamed, static_cast<int64_t>(c.stream.size()));
        }
    }
}

// On a mirror port both directions are seen: each tells the other what it learned.
// Once both have ended, a new connection between the same endpoints starts afresh.
TEST(TlsSession, TheTwoDirectionsShareWhatTheyLearn) {
    FrameChannel out(1000);
    const std::string client = "10.0.0.9:41000", server = "10.0.0.1:7165";
    auto up = direction(client, server), down = direction(server, client);
    auto fu = std::make_unique<STTPFramer>(out, std::stop_token{}, up, &table());
    auto fd = std::make_unique<STTPFramer>(out, std::stop_token{}, down, &table());
    feed(*fd, serverStream(), 1448);  // the server's answer may be seen first
    EXPECT_EQ(down->figures->measure().tlsSession->facts().serverName, "");
    feed(*fu, clientStream(), 1448);
    ASSERT_EQ(up->figures->measure().tlsSession, down->figures->measure().tlsSession);
    const conn::TlsFacts f = up->figures->measure().tlsSession->facts();
    EXPECT_EQ(f.version, "TLS 1.2");
    EXPECT_EQ(f.serverName, "pmu.example");
    EXPECT_TRUE(f.certificate);
    EXPECT_EQ(f.certificateSubject, "CN=pdc.example");
    EXPECT_EQ(f.certificateNotAfterUnix, expiry);
    EXPECT_TRUE(down->figures->measure().tlsServer.load());
    EXPECT_FALSE(up->figures->measure().tlsServer.load());

    // One direction ends: a direction between the same endpoints that starts while the
    // other is still open belongs to the same connection.
    fu->onEnd();
    fu.reset();
    auto again = direction(client, server);
    STTPFramer fa(out, {}, again, &table());
    feed(fa, clientStream(), 1448);
    EXPECT_EQ(again->figures->measure().tlsSession, down->figures->measure().tlsSession);  // the server's side is still open
    fa.onEnd();
    fd->onEnd();
    fd.reset();

    // Both ended: the same endpoints again are a new connection.
    auto next = direction(server, client);
    STTPFramer fn(out, {}, next, &table());
    feed(fn, tlsbytes::handshakeRecords(tlsbytes::serverHello(0x0304)), 1448);
    EXPECT_NE(next->figures->measure().tlsSession, down->figures->measure().tlsSession);
    EXPECT_EQ(next->figures->measure().tlsSession->facts().version, "TLS 1.3");
    EXPECT_EQ(next->figures->measure().tlsSession->facts().serverName, "");
    EXPECT_EQ(out.size(), 0u);
}

}  // namespace
}  // namespace kestrova
