// What the system knows about one connection direction, as every reporter reads it:
// its lifecycle and end state and what the monitor lost of it (every direction), and
// its data packet and latency figures, per-signal figures and what its TLS handshake
// showed (a direction that carries any of those; see Measures).
//
// A Connection (conn/connection.hpp) owns its Figures through a shared pointer: the
// connection table keeps the figures for a while after the direction has ended, so
// reporters can still show how it finished without keeping the Connection (and its
// decoders) alive. Written by the data path with relaxed atomics, one writer per
// figure; read at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/reasons.hpp"
#include "net/reassembly.hpp"

namespace kestrova::conn {

enum class DirState : uint8_t {
    Open,      // bytes may still come
    Closed,    // a FIN or RST was reached, or a new SYN replaced it
    Evicted,   // dropped to keep the monitor within its memory budget
    Shutdown,  // the monitor stopped while it was open
};
const char* stateName(DirState s);  // "open", "closed", "evicted", "shutdown"

// How a direction's bytes are framed, decided by the framer at its first believable
// frame: the publisher's responses, the subscriber's commands, or the legacy
// predecessor protocol's frames (marker AA BB CC DD and a little-endian length),
// which are recognised and labelled but never read.
enum class Framing : uint8_t { Undecided, Responses, Commands, Legacy };

// Upper bounds (seconds) of the latency histogram's buckets, 1 ms to 30 s; a last,
// unbounded bucket follows.
inline constexpr std::array<double, 14> latencyBucketBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                               0.25,  0.5,    1,     2.5,  5,     10,   30};

// ---- Per-signal figures ----

// One signal (a point ID within its connection direction) as reporters see it.
struct SignalFigures {
    uint32_t id = 0;
    int64_t measurements = 0;
    int64_t latestUnixNs = 0;  // its newest measurement's timestamp
    int64_t latencyNs = 0;     // arrival of that measurement minus its timestamp
    int64_t intervalNs = 0;    // estimated reporting interval; 0 until known
    int64_t missing = 0;
    int64_t backwards = 0;
    int64_t flagged = 0;
    uint32_t flagBits = 0;  // every state flag bit it has carried
    uint32_t lastFlags = 0;
    bool stale = false;
    // Measurements whose time was not plausible (sttp/ticks.hpp), and whether the
    // newest one was such: then its latency is unknown (latestUnixNs and latencyNs
    // are 0) and the signal is ranked after all others, never among the worst.
    int64_t implausible = 0;
    bool timeImplausible = false;
};

// A direction's signals at one moment (taken when its newest measurement arrived),
// in no particular order: the data path does not pay for sorting them.
struct SignalTable {
    int64_t takenUnixNs = 0;
    std::vector<SignalFigures> signals;
};

// Worst first: stale ones, then by latency, highest first; ties by signal ID. Signals
// whose newest time was implausible come after all others, by ID.
void sortWorstFirst(std::vector<SignalFigures>& signals);

// A negative latency is kept as "recent" for this long at least and twice as long at
// most: the most negative of the current and the previous whole window.
inline constexpr int64_t negativeLatencyWindow = 60000000000;  // 1 minute

// ---- TLS ----
// What the clear part of a TLS handshake showed. One record is shared by the two
// directions of a TCP connection: where both are seen (a mirror port), the client's
// direction tells the server name and the server's the version and certificate, and
// each direction shows all of it.
struct TlsFacts {
    std::string version;     // "TLS 1.2", "TLS 1.3", ...; empty while no ServerHello was seen
    std::string serverName;  // from the ClientHello; empty when none was seen or it named none
    bool certificate = false;  // the server's certificate was read (TLS 1.2 and older)
    std::string certificateSubject;
    int64_t certificateNotAfterUnix = 0;
};

class Registry;
class Session;

// The TLS facts of one TCP connection; its directions join it through the connection
// table (Registry::joinTls), which pairs the two directions of a connection.
//
// It also holds the evidence that the connection is real. One direction that begins
// with a ClientHello costs a forger a SYN and a segment or two, from any address, and
// no endpoint needs to exist; a real TLS connection shows itself in both directions.
// So the connection counts as real only once both directions have: a ClientHello in
// one and a ServerHello in the other, or, for a connection joined after its handshake
// (no hello seen in either direction), TLS records in both.
class TlsSession {
public:
    // Adds what a direction learned; what it does not know leaves the record as it is.
    void merge(const TlsFacts& learned);
    TlsFacts facts() const;

    // What a direction (side 0 or 1, Figures::tlsSide) showed.
    enum class Shown : uint8_t { Records, ClientHello, ServerHello };
    void note(uint8_t side, Shown what);
    bool proven() const;

private:
    friend class Registry;
    mutable std::mutex mu_;
    TlsFacts facts_;
    // One bit per side and kind of evidence: records 0x01/0x02, ClientHello
    // 0x04/0x08, ServerHello 0x10/0x20. Written by the capture thread, read by
    // reporters.
    std::atomic<uint8_t> shown_{0};
    int openDirections_ = 0;  // guarded by the table's lock of TLS pairs, not by mu_
};

// What a direction has carried once it carries something to measure: its data
// packets and latency, its signals, or its TLS handshake. Made at the direction's
// first data packet or TLS record (Figures::measure), so a direction that never gets
// that far (one segment of a flood) does not pay for it. Written by the data path
// with relaxed atomic stores (one writer per figure), read at any time by reporters;
// the note, which changes rarely, sits behind a mutex of its own.
struct Measures {
    std::atomic<int64_t> dataPackets{0};
    std::atomic<int64_t> measurements{0};    // decoded, over all data packets
    // BufferBlocks of a UDP data channel: by sequence number, a repeat of one already
    // seen (the publisher sends again what was not confirmed) counted apart.
    std::atomic<int64_t> bufferBlocks{0};
    std::atomic<int64_t> bufferBlockRepeats{0};
    // Data packets of a UDP data channel that were encrypted and not read: the cipher
    // keys were not seen in the clear, or did not decrypt them (in dataPackets too).
    std::atomic<int64_t> encryptedDataPackets{0};
    std::atomic<int64_t> lastDataUnixNs{0};  // arrival of the newest data packet
    std::atomic<bool> latencyValid{false};   // the newest data packet gave a latency
    std::atomic<int64_t> latencyNs{0};       // that latency
    // Latency of every data packet that gave one of 0 or more: counts per bucket (not
    // cumulative), their number and the sum of the latencies in nanoseconds, held in a
    // double so that it never wraps (exact to the nanosecond up to 2^53 ns, about 104
    // days of summed latency; beyond that it rounds, as a Prometheus sum does anyway).
    std::array<std::atomic<int64_t>, latencyBucketBounds.size() + 1> latencyBuckets{};
    std::atomic<int64_t> latencyCount{0};
    std::atomic<double> latencySumNs{0};

    // ---- Whether the latency can be trusted ----
    // Some data packet has given a latency (the newest, in latencyNs, may be negative).
    std::atomic<bool> latencyMeasured{false};
    // The newest latency was taken while the host clock was not synchronised (or its
    // state could not be read): it may be off by the clock's error.
    std::atomic<bool> latencyUnsynced{false};
    // Latencies below 0 (the publisher's clock ahead of ours): counted here and kept
    // out of the histogram, so clock skew never reads as a good latency.
    std::atomic<int64_t> negativeLatencies{0};
    // Measurement times left out because they were zero or more than a day from the
    // wire time (of the up to eight timestamps sampled per data packet).
    std::atomic<int64_t> implausibleTimestamps{0};
    // The most negative latency of the last one to two negativeLatencyWindow, if any.
    std::optional<int64_t> mostNegativeRecent(int64_t monoNow) const;

    // One latency taken at monotonic time monoNs: the histogram for 0 and above, the
    // negative count and the recent minimum below 0.
    void observeLatency(int64_t ns, int64_t monoNs);

    // ---- Per-signal figures ----
    // Kept up by the data packet monitor, which tracks every measurement of every
    // data packet by its signal (point ID). The counters are totals over the
    // direction's life, also of signals no longer tracked; `signals` and
    // `signalsStale` are the tracked signals now.
    std::atomic<int64_t> signals{0};
    std::atomic<int64_t> signalsStale{0};
    std::atomic<int64_t> measurementsMissing{0};    // intervals skipped in a signal's timestamps
    std::atomic<int64_t> measurementsBackwards{0};  // timestamps that went back or repeated
    std::atomic<int64_t> measurementsFlagged{0};    // measurements with non-zero state flags
    std::array<std::atomic<int64_t>, 32> flaggedByBit{};  // the same, by flag bit
    // The newest table of the direction's signals; null before the first.
    void publishSignals(std::shared_ptr<const SignalTable> table);
    std::shared_ptr<const SignalTable> signalTable() const;

    // ---- TLS ----
    // tlsSession is set once, before `tls` is stored (release): a reader that loads
    // `tls` (acquire) and sees true may read it. tlsServer: this direction carried the
    // ServerHello, so the certificate is its own.
    std::atomic<bool> tls{false};
    std::atomic<bool> tlsServer{false};
    std::shared_ptr<TlsSession> tlsSession;
    bool tlsSharing = false;  // counted among its session's open directions (the table's TLS lock)
    // Which of its connection's two directions this is, as its session tells them
    // apart (0 or 1; set with tlsSession).
    uint8_t tlsSide = 0;

    // ---- The STTP session ----
    // The session this direction belongs to (its caches, metadata and facts), set by
    // the session task the first time it reads a frame of the connection; null until
    // then. Readers take it once per refresh.
    void setSession(std::shared_ptr<const Session> s);
    std::shared_ptr<const Session> session() const;
    // The signal index cache slot the newest data packet named (its CacheIndex flag),
    // written by the data packet monitor: 0 or 1, -1 before the first.
    std::atomic<int8_t> dataCacheSlot{-1};

    // Why the newest data packet gave no latency; empty when it gave one.
    void setNote(const std::string& note);
    std::string note() const;
    // The same as a value, for the reporters' labels; None when it gave one.
    void setReason(LatencyReason r) { reason_.store(r, std::memory_order_relaxed); }
    LatencyReason reason() const { return reason_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex noteMu_;
    std::string note_;
    std::atomic<LatencyReason> reason_{LatencyReason::None};
    mutable std::mutex signalsMu_;
    std::shared_ptr<const SignalTable> signalTable_;
    mutable std::mutex sessionMu_;
    std::shared_ptr<const Session> session_;
    // Most negative latency per whole window of the monotonic clock: the current one
    // and the one before it.
    mutable std::mutex negMu_;
    int64_t negWindow_ = 0;
    bool haveNegCur_ = false, haveNegPrev_ = false;
    int64_t negCur_ = 0, negPrev_ = 0;
};

// What every direction has, from its first segment: its state and end, the evidence
// that it is a real stream, and what the monitor lost of it; and, once it carries
// something to measure, its Measures.
struct Figures {
    Figures() = default;
    ~Figures();
    Figures(const Figures&) = delete;
    Figures& operator=(const Figures&) = delete;

    std::atomic<DirState> state{DirState::Open};
    std::atomic<int64_t> endedMonoNs{0};
    // The reassembler's count of what this direction lost or carried twice.
    net::StreamLosses losses;

    // Evidence that the direction is a real stream, reported back by the data path:
    // data packets whose timestamps decoded, and the monotonic times of the first and
    // the newest data packet (0 until one came). Reporters show a direction per
    // connection only once its data packets span realStreamSpan. (The reassembler's
    // rank comes from the framer, which sees every data packet's shape first.)
    std::atomic<int64_t> decodedDataPackets{0};
    std::atomic<int64_t> firstDataMonoNs{0};
    std::atomic<int64_t> lastDataMonoNs{0};
    // Set by a reader with evidence of its own that the direction is more than a
    // single spoofed segment. (A TLS direction needs no such mark: its session tells,
    // see TlsSession::proven.)
    std::atomic<bool> streamShown{false};
    // Written once by the direction's framer when it decides (relaxed: a reader that
    // sees Undecided a moment longer loses nothing).
    std::atomic<Framing> framing{Framing::Undecided};
    bool isLegacy() const { return framing.load(std::memory_order_relaxed) == Framing::Legacy; }
    void noteDataPacket(int64_t monoNs, bool decoded);
    bool realStream() const;

    void end(DirState how, int64_t monoNs);
    // Ends the direction as `how` only if it is still open; false if it had ended.
    bool endIfOpen(DirState how, int64_t monoNs);

    // The measurement part; null until a writer made it. Once there it stays, at the
    // same address, for the life of the Figures.
    const Measures* measures() const { return measures_.load(std::memory_order_acquire); }
    // The measurement part, made on the first call (by whichever writer comes first).
    Measures& measure() {
        if (Measures* m = measures_.load(std::memory_order_acquire)) return *m;
        return makeMeasures();
    }
    // Whether the direction began with a TLS handshake.
    bool isTls() const;

private:
    Measures& makeMeasures();
    // Published whole (release) and read with acquire, so a reader that sees the
    // pointer sees the object made; freed only with the Figures.
    std::atomic<Measures*> measures_{nullptr};
};

// Data packets over at least this long make a direction a real stream: a flood of
// directions of one data packet each never reaches the per-connection series.
inline constexpr int64_t realStreamSpan = 3000000000;  // 3 s

}  // namespace kestrova::conn
