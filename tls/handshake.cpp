/*
 * Reads one direction of a TLS connection passively and picks out the server name, the version and
 * the first certificate. classifyStart and looksLikeJoinedTls judge from the first bytes whether a
 * stream is TLS at all. feed() then cuts the stream into records and hands handshake bodies to
 * recordBody, which joins them into messages; messageDone gives each wanted message to its parser.
 * All progress lives in members, so input may be split anywhere, but it must come in order. The
 * first stop reason is final, and from then on input is ignored.
 */
#include "tls/handshake.hpp"

#include <algorithm>
#include <cstdio>

#include "core/bytes.hpp"
#include "tls/certificate.hpp"

namespace kestrova::tls {

namespace {

// These record types are consecutive numbers, and looksLikeJoinedTls relies on that when it tests
// a range.
constexpr uint8_t recChangeCipherSpec = 20;
constexpr uint8_t recAlert = 21;
constexpr uint8_t recHandshake = 22;
constexpr uint8_t recApplicationData = 23;
constexpr uint8_t recHeartbeat = 24;

constexpr uint8_t msgClientHello = 1;
constexpr uint8_t msgServerHello = 2;
constexpr uint8_t msgCertificate = 11;

constexpr uint16_t extServerName = 0;
constexpr uint16_t extSupportedVersions = 43;
constexpr uint8_t sniHostName = 0;

// A bounds-checked reader over one message: every read past the end fails, and once
// failed it stays failed, so a parse checks ok() once at the points that matter.
class Cursor {
public:
    explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
    bool ok() const { return ok_; }
    // Gives 0 after a failure, so loops that run while something is left end by themselves on bad
    // input.
    std::size_t left() const { return ok_ ? b_.size() - pos_ : 0; }
    // A failed read gives 0.
    uint32_t u8() {
        const auto s = bytes(1);
        return s.empty() ? 0 : s[0];
    }
    uint32_t u16() {
        const auto s = bytes(2);
        return s.empty() ? 0 : readBE16(s.data());
    }
    uint32_t u24() {
        const auto s = bytes(3);
        return s.empty() ? 0 : readBE24(s.data());
    }
    // An empty result is no proof of failure, since a read of zero bytes succeeds; callers with a
    // variable length have to ask ok(). A failed read does not move the position.
    std::span<const uint8_t> bytes(std::size_t n) {
        // pos_ never exceeds the size, so the subtraction cannot wrap, whereas adding n to pos_
        // could overflow for a huge n.
        if (!ok_ || n > b_.size() - pos_) {
            ok_ = false;
            return {};
        }
        auto s = b_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

private:
    std::span<const uint8_t> b_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// GREASE values are reserved numbers with two equal bytes that end in the digit a. 0x1a1a matches;
// 0x1a2a passes the mask, but its bytes differ.
bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

}  // namespace

std::string versionName(uint16_t v) {
    switch (v) {
        case version::ssl30:
            return "SSL 3.0";
        case version::tls10:
            return "TLS 1.0";
        case version::tls11:
            return "TLS 1.1";
        case version::tls12:
            return "TLS 1.2";
        case version::tls13:
            return "TLS 1.3";
    }
    // An unknown version takes six characters and the terminator, so eight bytes are enough for
    // any 16-bit value.
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

StartVerdict classifyStart(std::span<const uint8_t> first) {
    // Each byte is checked as soon as it is there, so a stream that cannot be TLS is
    // told so from its first byte and is never held back.
    const std::size_t n = first.size();
    if (n >= 1 && first[0] != recHandshake) return StartVerdict::NotTls;
    if (n >= 2 && first[1] != 3) return StartVerdict::NotTls;
    if (n >= 3 && first[2] > 4) return StartVerdict::NotTls;
    // The length sits in bytes 3 and 4. A handshake message has a header of 4 bytes, so a first
    // record shorter than that is refused.
    if (n >= 5) {
        const std::size_t len = readBE16(first.data() + 3);
        if (len < 4 || len > maxRecordBody) return StartVerdict::NotTls;
    }
    if (n >= 6 && first[5] != msgClientHello && first[5] != msgServerHello) return StartVerdict::NotTls;
    // NeedMore means that nothing seen so far speaks against TLS, which holds for empty input too.
    return n >= startProbeBytes ? StartVerdict::Tls : StartVerdict::NeedMore;
}

bool looksLikeJoinedTls(std::span<const uint8_t> first) {
    // A minor of 0 accepts any from 1 to 4, any other value must match exactly. An empty body also
    // gives 0, so such a record counts as no header.
    auto header = [&](std::size_t at, uint8_t minor) -> std::size_t {  // body length, or 0 when no record header
        if (first.size() < at + recordHeaderSize) return 0;
        const uint8_t type = first[at];
        if (type < recChangeCipherSpec || type > recHeartbeat || first[at + 1] != 3) return 0;
        if (first[at + 2] < 1 || first[at + 2] > 4 || (minor && first[at + 2] != minor)) return 0;
        const std::size_t len = readBE16(first.data() + at + 3);
        return len <= maxRecordBody ? len : 0;
    };
    if (first.size() < recordHeaderSize) return false;
    const uint8_t type = first[0];
    if (type != recApplicationData && type != recAlert && type != recHandshake) return false;
    const std::size_t len = header(0, 0);
    if (len == 0) return false;
    const std::size_t next = recordHeaderSize + len;
    // With a first body of 16 bytes the next header starts at 21 and needs 26 bytes. With fewer at
    // hand the first header decides alone; otherwise the second must be valid and carry the same
    // minor version.
    if (first.size() < next + recordHeaderSize) return true;
    return header(next, first[2]) != 0;
}

// Only the first reason is kept. The swap gives the buffer's memory back, which clear() would not
// do.
void HandshakeReader::stop(StopReason why) {
    if (stop_ != StopReason::None) return;
    stop_ = why;
    std::vector<uint8_t>().swap(body_);
}

// Once bytes are lost, the counters no longer tell where the next record starts, so reading cannot
// resume.
void HandshakeReader::gap() { stop(StopReason::Gap); }

bool HandshakeReader::feed(std::span<const uint8_t> bytes) {
    bool learned = false;
    while (!bytes.empty() && !stopped()) {
        // Zero means that a record header is being collected. It may arrive in pieces: after 3
        // bytes the loop breaks, and the next call takes the remaining 2.
        if (recLeft_ == 0) {
            const std::size_t n = std::min(bytes.size(), recordHeaderSize - recHeaderHave_);
            std::copy_n(bytes.begin(), n, recHeader_.begin() + static_cast<std::ptrdiff_t>(recHeaderHave_));
            recHeaderHave_ += n;
            bytes = bytes.subspan(n);
            if (recHeaderHave_ < recordHeaderSize) break;
            recHeaderHave_ = 0;
            recType_ = recHeader_[0];
            const std::size_t len = readBE16(recHeader_.data() + 3);
            if (recHeader_[1] != 3 || len > maxRecordBody) {
                stop(StopReason::Malformed);
                break;
            }
            switch (recType_) {
                case recChangeCipherSpec:
                // Either type means that the handshake messages after it can no longer be read in
                // the clear.
                case recApplicationData:
                    stop(StopReason::Encrypted);
                    break;
                case recAlert:
                    stop(StopReason::Complete);
                    break;
                case recHandshake:
                    // Empty handshake records are forbidden.
                    if (len == 0) stop(StopReason::Malformed);
                    break;
                // Not handed to recordBody; the code below counts the body off, so the next header
                // is found in the right place.
                case recHeartbeat:
                    break;
                default:
                    stop(StopReason::Malformed);
            }
            recLeft_ = len;
            continue;
        }
        // Limited to this record, as the same input may already hold the header of the next one.
        const std::size_t n = std::min(bytes.size(), recLeft_);
        if (recType_ == recHandshake) recordBody(bytes.first(n), learned);
        recLeft_ -= n;
        bytes = bytes.subspan(n);
    }
    return learned;
}

// Message and record borders are independent: one record can hold several messages, and one
// message can span several records. msgHeaderHave_ and msgLeft_ carry the position from one call
// to the next.
void HandshakeReader::recordBody(std::span<const uint8_t> bytes, bool& learned) {
    while (!bytes.empty() && !stopped()) {
        if (msgHeaderHave_ < msgHeader_.size()) {
            const std::size_t n = std::min(bytes.size(), msgHeader_.size() - msgHeaderHave_);
            std::copy_n(bytes.begin(), n, msgHeader_.begin() + static_cast<std::ptrdiff_t>(msgHeaderHave_));
            msgHeaderHave_ += n;
            bytes = bytes.subspan(n);
            if (msgHeaderHave_ < msgHeader_.size()) break;
            msgType_ = msgHeader_[0];
            msgLen_ = readBE24(msgHeader_.data() + 1);
            msgLeft_ = msgLen_;
            // One direction shows either a client's or a server's hello, so the first one seen
            // rules out the other. A certificate counts only after a ServerHello below TLS 1.3,
            // because from 1.3 on it is sent encrypted.
            const bool wanted = (msgType_ == msgClientHello && !learned_.clientHello && !learned_.serverHello) ||
                                (msgType_ == msgServerHello && !learned_.serverHello && !learned_.clientHello) ||
                                (msgType_ == msgCertificate && learned_.serverHello && !learned_.certificate &&
                                 learned_.version < version::tls13);
            // Hellos larger than the bound are skipped unread; of a Certificate message
            // the prefix that holds the first certificate is enough.
            keep_ = wanted && (msgType_ == msgCertificate || msgLen_ <= maxHandshakeMessage);
            body_.clear();
            // A message without a body must be finished here, since no later byte would trigger
            // it.
            if (msgLeft_ == 0) messageDone(learned);
            continue;
        }
        const std::size_t n = std::min(bytes.size(), msgLeft_);
        if (keep_) {
            // body_ never grows past the bound, so this cannot wrap. If 100 bytes come when 1000
            // are stored and the capacity is 1000, 2000 are reserved, or the bound if that is
            // less.
            const std::size_t room = maxHandshakeMessage - body_.size();
            const std::size_t want = body_.size() + std::min(n, room);
            // Grows with the bytes that came, doubling, but never past the bound.
            if (want > body_.capacity()) body_.reserve(std::min(std::max(want, 2 * body_.capacity()), maxHandshakeMessage));
            body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, room)));
            if (body_.size() == maxHandshakeMessage && n < msgLeft_ && msgType_ == msgCertificate) {
                // The kept prefix is full and the message goes on: read what it holds;
                // nothing after it is of use.
                const bool ok = readCertificate(body_, false);
                learned = learned || ok;
                stop(ok ? StopReason::Complete : StopReason::Malformed);
                return;
            }
        }
        msgLeft_ -= n;
        bytes = bytes.subspan(n);
        if (msgLeft_ == 0) messageDone(learned);
    }
}

void HandshakeReader::messageDone(bool& learned) {
    // Reset for skipped messages too, or the next message's header would be taken for body bytes.
    msgHeaderHave_ = 0;
    if (!keep_) return;
    keep_ = false;
    bool ok = true;
    switch (msgType_) {
        case msgClientHello:
            ok = readClientHello(body_);
            break;
        case msgServerHello:
            ok = readServerHello(body_);
            break;
        case msgCertificate:
            ok = readCertificate(body_, true);
            break;
    }
    // The parsers read through a span into body_, so it may be released only after they return.
    std::vector<uint8_t>().swap(body_);
    if (!ok) {
        stop(StopReason::Malformed);
        return;
    }
    // A ServerHello below TLS 1.3 matches neither branch below, and the reader goes on to wait for
    // the certificate.
    learned = true;
    // A client's direction has told all it can with its hello; a server's with its
    // certificate (read or not).
    if (learned_.clientHello || msgType_ == msgCertificate)
        stop(StopReason::Complete);
    else if (learned_.serverHello && learned_.version >= version::tls13)
        stop(StopReason::Encrypted);
}

bool HandshakeReader::readClientHello(std::span<const uint8_t> m) {
    Cursor c(m);
    c.u16();      // legacy version
    c.bytes(32);  // random
    const std::size_t sid = c.u8();
    if (sid > 32) return false;
    c.bytes(sid);  // session id
    const std::size_t suites = c.u16();
    c.bytes(suites);
    const std::size_t compressions = c.u8();
    c.bytes(compressions);
    // One check covers all reads above, because a failed cursor stays failed and gives lengths of
    // 0.
    if (!c.ok()) return false;
    // Nothing is taken from a hello that does not add up.
    std::string serverName;
    Cursor ext(c.left() > 0 ? c.bytes(c.u16()) : std::span<const uint8_t>{});  // extensions are optional
    if (!c.ok()) return false;
    while (ext.left() > 0) {
        const uint16_t type = static_cast<uint16_t>(ext.u16());
        const std::size_t len = ext.u16();
        Cursor data(ext.bytes(len));
        if (!ext.ok()) return false;
        // The extension's bytes are already consumed, so the loop goes on at the next one.
        if (type != extServerName) continue;
        const std::size_t listLen = data.u16();
        Cursor list(data.bytes(listLen));
        if (!data.ok()) return false;
        while (list.left() > 0) {
            const uint32_t nameType = list.u8();
            const std::size_t nameLen = list.u16();
            auto name = list.bytes(nameLen);
            if (!list.ok()) return false;
            // The first non-empty host name is kept. Later entries are still walked, so a wrong
            // length among them rejects the hello.
            if (nameType != sniHostName || !serverName.empty() || name.empty()) continue;
            // A name goes into labels and onto the screen: printable ASCII only.
            serverName.reserve(std::min(name.size(), maxServerName));
            for (uint8_t ch : name.first(std::min(name.size(), maxServerName)))
                serverName += (ch >= 0x21 && ch <= 0x7E) ? static_cast<char>(ch) : '?';
        }
    }
    // Stored only after the whole hello has parsed, so a failure leaves learned_ untouched.
    learned_.clientHello = true;
    learned_.serverName = std::move(serverName);
    return true;
}

bool HandshakeReader::readServerHello(std::span<const uint8_t> m) {
    Cursor c(m);
    const uint16_t legacy = static_cast<uint16_t>(c.u16());
    c.bytes(32);  // random
    const std::size_t sid = c.u8();
    if (sid > 32) return false;
    c.bytes(sid);
    c.u16();  // cipher suite
    c.u8();   // compression method
    if (!c.ok()) return false;
    uint16_t chosen = 0;
    if (c.left() > 0) {
        const std::size_t extLen = c.u16();
        Cursor ext(c.bytes(extLen));
        if (!c.ok()) return false;
        while (ext.left() > 0) {
            const uint16_t type = static_cast<uint16_t>(ext.u16());
            const std::size_t len = ext.u16();
            Cursor data(ext.bytes(len));
            if (!ext.ok()) return false;
            if (type == extSupportedVersions) {
                const uint16_t v = static_cast<uint16_t>(data.u16());
                // GREASE values are for clients to offer; a server that selects one breaks the
                // protocol.
                if (!data.ok() || isGrease(v)) return false;
                chosen = v;
            }
        }
    }
    learned_.serverHello = true;
    // TLS 1.3 keeps 0x0303 in the old field and puts 0x0304 in the extension, so the extension
    // wins when present.
    learned_.version = chosen ? chosen : legacy;
    return true;
}

// The message holds a three-byte list length, then each certificate behind a three-byte length of
// its own. Only the first is read, which is the server's own. False means malformed lengths.
bool HandshakeReader::readCertificate(std::span<const uint8_t> m, bool complete) {
    Cursor c(m);
    const std::size_t listLen = c.u24();
    if (!c.ok()) return false;
    if (complete && listLen != c.left()) return false;
    if (listLen == 0) return true;  // an empty chain: nothing to read
    const std::size_t certLen = c.u24();
    auto der = c.bytes(certLen);
    if (!c.ok()) {
        // Within a complete message the lengths are wrong; within a prefix the first
        // certificate is larger than what is kept, and goes unread.
        if (complete) return false;
        learned_.certificateUnreadable = true;
        return true;
    }
    // The qualifier is needed because the member function of the same name hides the one in the
    // namespace.
    if (auto facts = tls::readCertificate(der)) {
        learned_.certificate = true;
        learned_.certificateSubject = std::move(facts->subject);
        learned_.certificateNotAfterUnix = facts->notAfterUnix;
    } else {
        // The lengths were sound, so an undecodable certificate is recorded as a fact and does not
        // make the message malformed.
        learned_.certificateUnreadable = true;
    }
    return true;
}

}  // namespace kestrova::tls
