// The session reader: the STTP session of every connection, read from the frames that
// tell it (the subscriber's commands, and the publisher's answers, caches and
// metadata), in stream order on one task of its own.
//
// It keeps one conn::Session per TCP connection, found by the connection's pair of
// endpoints and VLAN ids whichever direction a frame came in, and hands it to the
// publisher direction's figures (Measures::setSession), where the readers find it. A
// session goes at the end marker of its last direction. Everything it keeps is
// bounded: sessions by count, caches and metadata of all sessions together by bytes
// (a session over the budget keeps its facts and names nothing, with a note).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "core/channel.hpp"
#include "core/types.hpp"
#include "core/wait_group.hpp"
#include "metadata/metadata.hpp"

namespace kestrova::conn {
struct Connection;
class Session;
struct CipherKeys;
}  // namespace kestrova::conn

namespace kestrova::session {

struct SessionOptions {
    // Metadata to name signals by where a session brought none of its own
    // (--metadata FILE): shared by every session.
    std::shared_ptr<const meta::Metadata> fallbackMetadata;
    // Where the newest metadata and signal index cache of each session are kept across
    // restarts (--state-dir DIR); empty: nowhere.
    std::string stateDir;
    // Caches and metadata of all sessions together.
    std::size_t budgetBytes = std::size_t{512} << 20;
    std::size_t maxSessions = 4096;
    // What the state directory may hold in all.
    std::size_t stateDirBytes = std::size_t{256} << 20;
    // Told each UDP port a captured Subscribe asks its data packets on
    // (dataChannel={localport=N}), once per port and for at most maxUdpPorts ports:
    // the capture then watches it. Called on the session task; empty: nobody is told.
    std::function<void(uint16_t)> udpPortWanted;
    std::size_t maxUdpPorts = 64;
};

// The session a UDP data channel belongs to, with the ends of its TCP publisher
// direction ("ip:port" each, as that direction names them); a null session: none.
struct UdpSessionFound {
    std::shared_ptr<const conn::Session> session;
    std::string publisher;
    std::string subscriber;
};

// What the reader counts, for the readers of the process figures.
struct SessionCounts {
    std::atomic<int64_t> sessions{0};         // held now
    std::atomic<int64_t> commands{0};         // command frames read
    std::atomic<int64_t> unreadable{0};       // caches, metadata and commands that did not parse
    std::atomic<int64_t> refused{0};          // sessions not kept: the table was full
    std::atomic<int64_t> bytesHeld{0};        // caches and metadata of all sessions
    std::atomic<int64_t> overBudget{0};       // caches or metadata not kept for the budget
};

class SessionReader {
public:
    // `msgChan`: where command lines go (null: nowhere).
    explicit SessionReader(SessionOptions opts = {}, Channel<std::string>* msgChan = nullptr);
    ~SessionReader();
    SessionReader(const SessionReader&) = delete;
    SessionReader& operator=(const SessionReader&) = delete;

    // One body from the session channel: a command (FrameBody::command: code, then
    // payload), a response the session reads (code, command answered, length,
    // payload), or a direction's end marker.
    void handle(const FrameBody& body);

    // The session of the connection a direction belongs to, if one is held (tests).
    std::shared_ptr<const conn::Session> sessionOf(const conn::Connection& c) const;
    // The session a UDP data channel from `publisherHost` to `subscriberHost`, port
    // `udpPort`, on VLAN `vlan` belongs to: one whose publisher and subscriber
    // addresses are those (the publisher's UDP source port is ephemeral and says
    // nothing). A session whose subscription asked for another UDP port, or for none,
    // is not it; among the others one that asked for this port comes first, then one
    // whose subscription was never seen (a monitor that joined late). Any thread.
    UdpSessionFound udpSession(const std::string& publisherHost, const std::string& subscriberHost,
                               uint16_t udpPort, const std::string& vlan) const;
    const SessionCounts& counts() const { return counts_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    SessionCounts counts_;
};

// The keys of an UpdateCipherKeys payload: the active index (0 or 1), then the even
// key, the even IV, the odd key and the odd IV, each a 4-byte length and exactly that
// many bytes (32 for a key, 16 for an IV), and nothing after. Null keys and a note
// (which never holds key bytes) when it is not that.
struct CipherKeysResult {
    std::shared_ptr<const conn::CipherKeys> keys;
    std::string note;
};
CipherKeysResult parseCipherKeys(std::span<const uint8_t> payload);

// Whether the frame router hands a response body with this code to the session
// reader (before its message line): Succeeded, Failed, UpdateSignalIndexCache,
// UpdateCipherKeys, ConfigurationChanged.
bool readsResponse(uint8_t responseCode);

// The task: reads `sessionChan` until `ctx` is cancelled or it is closed. A response
// body goes on to `sttpChan` once read, for its message line; a command's line goes to
// the reader's msgChan.
void handleSessions(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& sessionChan, Channel<FrameBody>& sttpChan,
                    SessionReader& reader);

}  // namespace kestrova::session
