// Reading the clear part of a TLS handshake from one direction of a TCP connection.
//
// The reader is fed the direction's bytes in stream order, in pieces of any size. It
// follows the record layer (5-byte headers, bodies of at most 2^14 + 2048 bytes) and
// the handshake messages carried in handshake records, which may span records and
// segments, and learns:
//   - from a ClientHello, the server name (SNI);
//   - from a ServerHello, the version: the supported_versions extension when present
//     (how TLS 1.3 is told apart), else the legacy version field;
//   - from the Certificate message of TLS 1.2 and older, the subject and expiry of the
//     first certificate (the server's own).
// It stops for good once nothing more can be read in clear: a ChangeCipherSpec,
// application data or alert record, a ServerHello that chose TLS 1.3 (everything after
// it is encrypted), what this direction could tell is known, a record or message
// whose lengths do not add up, or a gap in the stream.
//
// Memory: only messages it reads are held, each up to maxHandshakeMessage bytes (the
// buffer grows with the bytes that came, never to a length announced by the peer);
// a larger ClientHello or ServerHello is skipped, and of a larger Certificate message
// only the first maxHandshakeMessage bytes are kept, which holds the server's own
// certificate unless that alone is larger. After the reader stops it holds nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrova::tls {

inline constexpr std::size_t recordHeaderSize = 5;
// Largest record body a peer may send (a protected record's limit, the largest of all).
inline constexpr std::size_t maxRecordBody = 16384 + 2048;
// Largest handshake message (or Certificate message prefix) held for reading.
inline constexpr std::size_t maxHandshakeMessage = 64 * 1024;
// Longest server name kept (a DNS name has at most 253 characters).
inline constexpr std::size_t maxServerName = 255;

namespace version {
inline constexpr uint16_t ssl30 = 0x0300;
inline constexpr uint16_t tls10 = 0x0301;
inline constexpr uint16_t tls11 = 0x0302;
inline constexpr uint16_t tls12 = 0x0303;
inline constexpr uint16_t tls13 = 0x0304;
}  // namespace version

// "SSL 3.0", "TLS 1.0" ... "TLS 1.3"; any other value as "0x7f1c".
std::string versionName(uint16_t v);

enum class StartVerdict { NotTls, Tls, NeedMore };
// Bytes needed to judge the start of a direction: the record header and the
// handshake message type.
inline constexpr std::size_t startProbeBytes = recordHeaderSize + 1;

// Whether a direction whose first bytes are `first` begins with a TLS handshake
// record carrying a ClientHello or a ServerHello: record type 22, version 3.0 to
// 3.4 (0x0300-0x0304, what hellos carry in their record header), a body of 4 to
// maxRecordBody bytes, handshake type 1 or 2. NeedMore while fewer than
// startProbeBytes bytes are given and those match so far.
StartVerdict classifyStart(std::span<const uint8_t> first);

// Whether a direction joined after its start (its first bytes are not the stream's
// first), whose first delivered bytes begin a segment, begins with a protected TLS
// record: application data, alert or handshake, version 3.1 to 3.4, a body of 1 to
// maxRecordBody bytes; and when the bytes reach the next record header, that header
// too is a TLS record of the same version. A TLS connection the monitor joins after
// its handshake shows nothing else; an STTP segment starts with a frame length, whose
// first byte is at most 0x04.
bool looksLikeJoinedTls(std::span<const uint8_t> first);

enum class StopReason : uint8_t {
    None,       // still reading
    Encrypted,  // the rest of the direction is protected
    Complete,   // everything this direction could tell is known
    Malformed,  // a length or field that does not add up
    Gap,        // bytes of the direction are missing (or it was joined after its start)
};

// What one direction's handshake showed.
struct Learned {
    bool clientHello = false;  // this direction carried a ClientHello
    bool serverHello = false;  // ... a ServerHello
    uint16_t version = 0;      // chosen by the ServerHello; 0 while unknown
    std::string serverName;    // from the ClientHello (printable ASCII); empty when none
    bool certificate = false;  // the server's certificate was read
    std::string certificateSubject;
    int64_t certificateNotAfterUnix = 0;
    bool certificateUnreadable = false;  // a certificate was there but could not be read
};

class HandshakeReader {
public:
    // Reads the next bytes of the direction. Returns whether anything was learned
    // from them.
    bool feed(std::span<const uint8_t> bytes);
    // Bytes of the direction are missing: nothing after them can be placed.
    void gap();
    const Learned& learned() const { return learned_; }
    bool stopped() const { return stop_ != StopReason::None; }
    StopReason stopReason() const { return stop_; }
    // Memory held for messages under way.
    std::size_t held() const { return body_.capacity(); }

private:
    void stop(StopReason why);
    void recordBody(std::span<const uint8_t> bytes, bool& learned);
    void messageDone(bool& learned);
    bool readClientHello(std::span<const uint8_t> m);
    bool readServerHello(std::span<const uint8_t> m);
    bool readCertificate(std::span<const uint8_t> m, bool complete);

    Learned learned_;
    StopReason stop_ = StopReason::None;
    // Record layer.
    std::array<uint8_t, recordHeaderSize> recHeader_{};
    std::size_t recHeaderHave_ = 0;
    std::size_t recLeft_ = 0;  // body bytes of the current record still to come
    uint8_t recType_ = 0;
    // Handshake layer.
    std::array<uint8_t, 4> msgHeader_{};
    std::size_t msgHeaderHave_ = 0;
    std::size_t msgLeft_ = 0;  // body bytes of the current message still to come
    uint8_t msgType_ = 0;
    std::size_t msgLen_ = 0;
    bool keep_ = false;        // the current message is held for reading
    std::vector<uint8_t> body_;
};

}  // namespace kestrova::tls
