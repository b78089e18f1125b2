/*
 * Exercises the code that recognises TLS at the start of a stream and reads the unencrypted part
 * of its handshake. classifyStart and looksLikeJoinedTls judge a stream's first bytes without
 * keeping state, while HandshakeReader collects state over successive feed calls and reports it
 * through learned(), stopReason() and held(). Most reader tests build a stream, feed it in pieces
 * and hand the reader to check, which compares it with an Expect. Altered lengths and oversized
 * certificates test that memory stays bounded, and readCertificate is also tested on its own.
 */
#include "tls/handshake.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tls/certificate.hpp"
#include "tools/sttp-sim/wire.hpp"
#include "unit/tls/tls_bytes.hpp"

namespace kestrova::tls {
namespace {

using namespace tlsbytes;

constexpr int64_t expiry = 1798761600;  // 2027-01-01 00:00:00 UTC

// A file that cannot be opened gives empty Bytes, not an error, so the caller has to check the
// size.
Bytes fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(ClassifyStart, HellosAreTlsAndNothingElse) {
    const Bytes ch = handshakeRecords(clientHello(sniExtension("a.example")));
    const Bytes sh = handshakeRecords(serverHello(0), 16384, 3);
    struct Case {
        const char* name;
        Bytes first;
        StartVerdict want;
    };
    // A record header is one type byte, two version bytes and two length bytes, and the handshake
    // message type follows as the sixth byte. A verdict of NotTls may come early: a wrong version
    // is refused after three bytes, while a valid five-byte header still needs more. Length 3 is
    // refused because a handshake message header alone takes 4 bytes, and 0x4801 is 18433, one
    // above 16384 + 2048.
    const Case cases[] = {
        {"client hello", ch, StartVerdict::Tls},
        {"server hello", sh, StartVerdict::Tls},
        {"SSL 3.0 record version", record(22, clientHello({}), 0), StartVerdict::Tls},
        {"nothing yet", {}, StartVerdict::NeedMore},
        {"one byte", {0x16}, StartVerdict::NeedMore},
        {"header without the message type", Bytes(ch.begin(), ch.begin() + 5), StartVerdict::NeedMore},
        {"application data record", record(23, Bytes(40, 0)), StartVerdict::NotTls},
        {"ChangeCipherSpec record", record(20, {1}), StartVerdict::NotTls},
        {"major version 2", {0x16, 0x02, 0x00}, StartVerdict::NotTls},
        {"minor version 5", {0x16, 0x03, 0x05}, StartVerdict::NotTls},
        {"record of 3 bytes", {0x16, 0x03, 0x01, 0x00, 0x03, 0x01}, StartVerdict::NotTls},
        {"record longer than any", {0x16, 0x03, 0x01, 0x48, 0x01, 0x01}, StartVerdict::NotTls},
        {"certificate first", handshakeRecords(certificateMessage({})), StartVerdict::NotTls},
        {"HTTP", {'G', 'E', 'T', ' ', '/', ' '}, StartVerdict::NotTls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyStart(c.first), c.want);
    }
}

// An STTP stream starts with a frame's 4-byte length, at most 64 MiB: its first byte
// is at most 0x04, never a handshake record's 0x16. The simulator's first frames of
// both directions and the captured fixture streams confirm it.
TEST(ClassifyStart, SttpStreamsAreNeverTls) {
    // The payloads are themselves the start of a client hello record, so a check that looked past
    // the frame's own first bytes would be caught here.
    std::vector<Bytes> starts;
    for (uint8_t cmd : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0C, 0x0D, 0x0E, 0xFF})
        starts.push_back(sim::buildCommandFrame(cmd, Bytes{0x16, 0x03, 0x01, 0x00, 0x10, 0x01}));
    for (uint8_t resp : {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0xFF})
        starts.push_back(sim::buildResponseFrame(resp, 0x02, Bytes{0x16, 0x03, 0x01, 0x00, 0x10, 0x01}));
    for (const char* f : {"sttp_stream.client_to_server.bin", "sttp_stream.server_to_client.bin"})
        starts.push_back(fileBytes(std::string(KV_FIXTURES_DIR) + "/" + f));
    for (const Bytes& s : starts) {
        // With fewer bytes the verdict could be NeedMore, and a fixture that failed to load would
        // be empty; both show here instead of as a wrong verdict.
        ASSERT_GE(s.size(), startProbeBytes);
        EXPECT_EQ(classifyStart(s), StartVerdict::NotTls);
        // A single byte is enough to rule TLS out, so an STTP stream need not wait for more input.
        EXPECT_EQ(classifyStart(std::span<const uint8_t>(s).first(1)), StartVerdict::NotTls);
    }
}

// Covers a stream picked up after its handshake, where there is no hello to find. The evidence is
// a plausible first record header and, when bytes follow that record, a matching header behind it.
TEST(LooksLikeJoinedTls, ProtectedRecordsOnly) {
    const Bytes app = record(23, Bytes(100, 0xA5));
    struct Case {
        const char* name;
        Bytes first;
        bool want;
    };
    // The header behind the first record is compared as far as it is present: 0x17 0x03 alone is
    // enough to pass, whereas another minor version or zero bytes fail. Four bytes are one short
    // of a record header. The STTP frame carries a TLS header as payload, but begins with its own
    // length.
    const Case cases[] = {
        {"one application data record", app, true},
        {"two records", cat({app, record(23, Bytes(30, 0x5A))}), true},
        {"a record and the start of the next header", cat({app, {0x17, 0x03}}), true},
        {"alert", record(21, {0x99, 0x98}), true},
        {"encrypted handshake", record(22, Bytes(40, 0x01)), true},
        {"next header of another version", cat({app, record(23, Bytes(30, 0x5A), 1)}), false},
        {"next header no record", cat({app, Bytes(8, 0x00)}), false},
        {"empty record", record(23, {}), false},
        {"record longer than any", {0x17, 0x03, 0x03, 0x48, 0x01}, false},
        {"version 3.0", record(23, Bytes(10, 1), 0), false},
        {"ChangeCipherSpec first", record(20, {1}), false},
        {"four bytes", {0x17, 0x03, 0x03, 0x00}, false},
        {"STTP frame", sim::buildResponseFrame(0x82, 0x00, Bytes{0x17, 0x03, 0x03, 0x00, 0x10}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(looksLikeJoinedTls(c.first), c.want);
    }
}

// The defaults describe a reader that has learned nothing and is still reading, so a case names
// only what differs. Designated initialisers must follow declaration order, so moving a field here
// breaks the tables below.
struct Expect {
    bool clientHello = false, serverHello = false;
    uint16_t version = 0;
    std::string serverName;
    bool certificate = false;
    std::string subject;
    bool unreadable = false;
    StopReason stop = StopReason::None;
};

void check(const HandshakeReader& r, const Expect& e) {
    const Learned& l = r.learned();
    EXPECT_EQ(l.clientHello, e.clientHello);
    EXPECT_EQ(l.serverHello, e.serverHello);
    EXPECT_EQ(l.version, e.version);
    EXPECT_EQ(l.serverName, e.serverName);
    EXPECT_EQ(l.certificate, e.certificate);
    // Subject and expiry are compared only where a certificate is expected. The expiry is the
    // shared constant, so a case that expects a certificate must build the server's own one with
    // it.
    if (e.certificate) {
        EXPECT_EQ(l.certificateSubject, e.subject);
        EXPECT_EQ(l.certificateNotAfterUnix, expiry);
    }
    EXPECT_EQ(l.certificateUnreadable, e.unreadable);
    EXPECT_EQ(r.stopReason(), e.stop);
}

// Every stream is read the same in any cut: whole, byte by byte, in odd pieces, with
// its handshake messages spread over small records.
TEST(HandshakeReader, ReadsHellosAndCertificateInAnyCut) {
    const Bytes cert = makeCertificate("server.example", expiry);
    // 0x0a0a is one of the reserved GREASE values that clients send to check that unknown
    // extensions are ignored. It stands before the server name, so the reader must step over it to
    // find the name.
    const Bytes grease = extension(0x0a0a, {});
    // The leading 4 is the length in bytes of the two 16-bit versions that follow. The client only
    // offers these, so the expected version stays 0 until a server hello chooses one.
    Bytes versions{4};
    u16(versions, 0x0304);
    u16(versions, 0x0303);
    struct Case {
        const char* name;
        Bytes messages;  // handshake messages, cut into records below
        Bytes after;     // records after them
        Expect want;
    };
    // In the mixed server name case the list length is 21: an entry of type 7 takes 3 + 2 bytes
    // and the host name entry 3 + 13. The newline and 0x80 in the name each become '?', while the
    // quote is printable and stays. The 1.1 server hello has no stop reason because nothing after
    // it has ended the reading; the resumed 1.2 one ends as Encrypted at the ChangeCipherSpec.
    const Case cases[] = {
        {"client hello with a server name",
         clientHello(cat({grease, sniExtension("grid.example"), extension(43, versions)})),
         record(20, {1}),
         {.clientHello = true, .serverName = "grid.example", .stop = StopReason::Complete}},
        {"client hello without extensions", clientHello({}, false), {}, {.clientHello = true, .stop = StopReason::Complete}},
        {"client hello without a server name", clientHello(extension(43, versions)), {},
         {.clientHello = true, .stop = StopReason::Complete}},
        {"server name of another type first, unprintable bytes",
         clientHello(extension(0, Bytes{0, 21, 7, 0, 2, 'x', 'y', 0, 0, 13, 'g', 'r', 'i', 'd', '\n', '"', 'e', 'x', 0x80,
                                        'a', 'm', 'p', 'l'})),
         {},
         {.clientHello = true, .serverName = "grid?\"ex?ampl", .stop = StopReason::Complete}},
        {"server hello 1.2 and certificate",
         cat({serverHello(0), certificateMessage({cert, makeCertificate("ca.example", expiry)}), message(14, {})}),
         record(20, {1}),
         {.serverHello = true, .version = 0x0303, .certificate = true, .subject = "CN=server.example",
          .stop = StopReason::Complete}},
        {"server hello 1.2 without extensions, resumed (no certificate)", serverHello(0, false), record(20, {1}),
         {.serverHello = true, .version = 0x0303, .stop = StopReason::Encrypted}},
        {"server hello 1.3", serverHello(0x0304), cat({record(20, {1}), record(23, Bytes(300, 0x5a))}),
         {.serverHello = true, .version = 0x0304, .stop = StopReason::Encrypted}},
        {"server hello 1.1", serverHello(0x0302), {}, {.serverHello = true, .version = 0x0302}},
        {"certificate that is no DER", cat({serverHello(0), certificateMessage({Bytes(200, 0x30)})}), {},
         {.serverHello = true, .version = 0x0303, .unreadable = true, .stop = StopReason::Complete}},
        {"empty certificate list", cat({serverHello(0), certificateMessage({})}), {},
         {.serverHello = true, .version = 0x0303, .stop = StopReason::Complete}},
    };
    for (const Case& c : cases) {
        // With one byte per record even the 4-byte header of a handshake message is spread over
        // four records.
        for (std::size_t recordBody : {std::size_t{16384}, std::size_t{100}, std::size_t{1}}) {
            const Bytes stream = cat({handshakeRecords(c.messages, recordBody), c.after});
            // One-byte records are 6 bytes long with their header, so 7-byte pieces cut each
            // following record one byte further along and reach every position in it.
            for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
                SCOPED_TRACE(std::string(c.name) + ", records of " + std::to_string(recordBody) + ", pieces of " +
                             std::to_string(piece));
                HandshakeReader r;
                bool learned = false;
                // feed returns true only for a piece that taught the reader something, so the
                // results are gathered over the stream. `|=` still calls feed after the first
                // true, where `||` would skip the remaining pieces.
                for (std::size_t at = 0; at < stream.size(); at += piece)
                    learned |= r.feed(std::span<const uint8_t>(stream).subspan(at, std::min(piece, stream.size() - at)));
                EXPECT_TRUE(learned);
                check(r, c.want);
                // A stopped reader must have let go of its buffer. The 1.1 case is still reading,
                // so nothing is asked of it here.
                if (r.stopped()) EXPECT_EQ(r.held(), 0u);
            }
        }
    }
}

// Lengths from the peer are checked: a reader given lies stops (or skips) without
// reading out of bounds or holding what a length announced.
TEST(HandshakeReader, HostileAndTruncatedInput) {
    // Type 1 with length 0xFFFFFF, or 16777215 bytes, of which only 5000 arrive. The reader is
    // expected to learn nothing, keep reading and hold no more than the bound.
    Bytes hugeHello{1, 0xFF, 0xFF, 0xFF};
    hugeHello.insert(hugeHello.end(), 5000, 0x41);
    // Two version bytes and 32 random bytes come first, so index 34 is the session id length. 33
    // is one more than TLS allows.
    Bytes badSession = clientHelloBody({});
    badSession[34] = 33;
    // The byte just before the extensions is the low byte of their total length, so adding 1 makes
    // them claim one byte past the end of the message.
    Bytes shortExtensions = clientHelloBody(sniExtension("a.example"));
    shortExtensions[shortExtensions.size() - sniExtension("a.example").size() - 1] += 1;  // total 1 too long
    // Type and length of the extension take bytes 0 to 3 and the name list's length bytes 4 and 5,
    // so only the inner length is now wrong.
    Bytes sniListTooLong = sniExtension("b.example");
    sniListTooLong[5] += 1;
    // Behind the 4-byte message header, bytes 4 to 6 hold the list length. One certificate of 10
    // bytes makes it 3 + 10 = 13, and this raises it to 14, more than the message contains.
    Bytes certListMismatch = certificateMessage({Bytes(10, 0x30)});
    certListMismatch[6] += 1;
    // Bytes 7 to 9 are the first certificate's own length, raised from 10 to 11 while the list
    // stays at 13, so only 10 bytes are left for it.
    Bytes certTooLong = certificateMessage({Bytes(10, 0x30)});
    certTooLong[9] += 1;
    struct Case {
        const char* name;
        Bytes stream;
        Expect want;
    };
    // Malformed is kept for input that contradicts itself. An alert ends the reading as Complete,
    // a certificate before any hello is passed over, and so is a heartbeat record. The short
    // server hello has 35 bytes, 2 + 32 + 1, so its last byte announces a 3-byte session id that
    // never comes.
    const Case cases[] = {
        {"record body beyond the limit", {0x16, 0x03, 0x03, 0x48, 0x01}, {.stop = StopReason::Malformed}},
        {"empty handshake record", record(22, {}), {.stop = StopReason::Malformed}},
        {"record of an unknown type", record(99, {1, 2}), {.stop = StopReason::Malformed}},
        {"record version 2", {0x16, 0x02, 0x00, 0x00, 0x04, 1, 0, 0, 0}, {.stop = StopReason::Malformed}},
        {"alert", record(21, {2, 40}), {.stop = StopReason::Complete}},
        {"hello announcing 16 MiB, skipped unheld", handshakeRecords(hugeHello), {}},
        {"session id of 33 bytes", handshakeRecords(message(1, badSession)), {.stop = StopReason::Malformed}},
        {"extensions longer than the message", handshakeRecords(message(1, shortExtensions)),
         {.stop = StopReason::Malformed}},
        {"server name list beyond its extension", handshakeRecords(clientHello(sniListTooLong)),
         {.stop = StopReason::Malformed}},
        {"client hello cut short", handshakeRecords(message(1, Bytes(20, 0x03))), {.stop = StopReason::Malformed}},
        {"server hello cut short", handshakeRecords(message(2, Bytes(35, 0x03))), {.stop = StopReason::Malformed}},
        {"certificate list length off", handshakeRecords(cat({serverHello(0), certListMismatch})),
         {.serverHello = true, .version = 0x0303, .stop = StopReason::Malformed}},
        {"certificate length beyond the list", handshakeRecords(cat({serverHello(0), certTooLong})),
         {.serverHello = true, .version = 0x0303, .stop = StopReason::Malformed}},
        {"certificate before any hello, ignored", handshakeRecords(certificateMessage({Bytes(10, 0x30)})), {}},
        {"heartbeat between records", cat({record(24, {1, 0, 3}), handshakeRecords(serverHello(0x0304))}),
         {.serverHello = true, .version = 0x0304, .stop = StopReason::Encrypted}},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {c.stream.size(), std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            HandshakeReader r;
            for (std::size_t at = 0; at < c.stream.size(); at += piece) {
                r.feed(std::span<const uint8_t>(c.stream).subspan(at, std::min(piece, c.stream.size() - at)));
                // Checked after each piece, because a reader that stops drops its buffer and a
                // check at the end would miss the peak.
                EXPECT_LE(r.held(), maxHandshakeMessage);
            }
            check(r, c.want);
        }
    }
}

TEST(HandshakeReader, CertificateMessageBeyondTheBound) {
    const Bytes first = makeCertificate("server.example", expiry);
    // A chain far longer than what is kept: the server's own certificate comes first
    // and is read from the kept prefix.
    const Bytes chain = cat({serverHello(0), certificateMessage({first, Bytes(3 * maxHandshakeMessage, 0x30)})});
    // The server's own certificate alone larger than the bound: named unreadable.
    const Bytes big = makeCertificate("big.example", expiry, maxHandshakeMessage + 1000);
    // The case means something only if the certificate really exceeds the bound; otherwise it
    // would be read like any other.
    ASSERT_GT(big.size(), maxHandshakeMessage);
    const Bytes bigFirst = cat({serverHello(0), certificateMessage({big})});
    struct Case {
        const char* name;
        // A reference, so the messages must be named objects that outlive the table, as chain and
        // bigFirst do.
        const Bytes& messages;
        Expect want;
    };
    const Case cases[] = {
        {"long chain", chain,
         {.serverHello = true, .version = 0x0303, .certificate = true, .subject = "CN=server.example",
          .stop = StopReason::Complete}},
        {"large first certificate", bigFirst,
         {.serverHello = true, .version = 0x0303, .unreadable = true, .stop = StopReason::Complete}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = handshakeRecords(c.messages);
        HandshakeReader r;
        // Tracks the peak over the whole stream, since held() falls back to 0 once the reader
        // stops.
        std::size_t most = 0;
        for (std::size_t at = 0; at < stream.size(); at += 1448) {
            r.feed(std::span<const uint8_t>(stream).subspan(at, std::min<std::size_t>(1448, stream.size() - at)));
            most = std::max(most, r.held());
        }
        check(r, c.want);
        EXPECT_LE(most, maxHandshakeMessage);
    }
}

TEST(HandshakeReader, GapStopsReading) {
    const Bytes stream = handshakeRecords(cat({serverHello(0), certificateMessage({makeCertificate("s", expiry)})}));
    HandshakeReader r;
    // The cut lies behind the complete server hello but inside the certificate message, so the
    // reader has a partial message to drop.
    r.feed(std::span<const uint8_t>(stream).first(120));
    r.gap();
    // The bytes do continue the stream correctly, yet after a gap the reader can no longer rely on
    // record boundaries and must not resume.
    EXPECT_FALSE(r.feed(std::span<const uint8_t>(stream).subspan(120)));
    // What was learned before the gap stays valid; only the certificate is missing.
    check(r, {.serverHello = true, .version = 0x0303, .stop = StopReason::Gap});
    EXPECT_EQ(r.held(), 0u);
}

TEST(ReadCertificate, SubjectAndExpiry) {
    const auto f = readCertificate(makeCertificate("grid.example", expiry));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->subject, "CN=grid.example");
    EXPECT_EQ(f->notAfterUnix, expiry);
    // Beyond 2049 the time is a GeneralizedTime.
    const auto late = readCertificate(makeCertificate("late.example", 4102444800));  // 2100-01-01
    ASSERT_TRUE(late);
    // This value is above 2147483647, so a time squeezed into a signed 32-bit integer would fail
    // here.
    EXPECT_EQ(late->notAfterUnix, 4102444800);
    // A long subject is cut, and stays ASCII.
    const auto wide = readCertificate(makeCertificate("wide.example", expiry, 600));
    ASSERT_TRUE(wide);
    // The three dots count towards the limit, so the cut text is exactly maxSubjectText long.
    EXPECT_EQ(wide->subject.size(), maxSubjectText);
    EXPECT_EQ(wide->subject.substr(maxSubjectText - 3), "...");
    // 0x30 is the DER tag of a sequence, so these inputs begin like a certificate. The last one
    // announces 0xFFFF bytes and has one; the single 0x30 ends before its length.
    for (const Bytes& junk : {Bytes{}, Bytes{0x30}, Bytes(100, 0x30), Bytes{0x30, 0x82, 0xFF, 0xFF, 0x30}})
        EXPECT_FALSE(readCertificate(junk));
}

TEST(VersionName, KnownAndOther) {
    EXPECT_EQ(versionName(0x0300), "SSL 3.0");
    EXPECT_EQ(versionName(0x0303), "TLS 1.2");
    EXPECT_EQ(versionName(0x0304), "TLS 1.3");
    // A version without a name is shown as its hex value, so the text is never empty for an
    // unknown one.
    EXPECT_EQ(versionName(0x7f1c), "0x7f1c");
}

}  // namespace
}  // namespace kestrova::tls
