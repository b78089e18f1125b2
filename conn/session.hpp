// One STTP session as the monitor reads it: what the subscriber asked for, how the
// session is encoded and compressed, the publisher's signal index caches (both slots)
// and its metadata, and from those the names of the signals.
//
// A session is one TCP connection: both of its directions (the subscriber's commands,
// the publisher's responses) share one Session, found by the pair of endpoints. The
// session task (session/) is its only writer; readers (the views, /metrics) take it
// from the publisher direction's figures (Measures::session) and read it at any time.
// What readers take are immutable pieces (the facts copied under a lock, the caches
// and the metadata as shared pointers to values never changed once made), so a reader
// never holds a lock the writer waits for longer than a copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "conn/figures.hpp"
#include "metadata/metadata.hpp"
#include "sttp/session.hpp"
#include "sttp/signal_cache.hpp"

namespace kestrova {
class DataPacketMonitor;
}

namespace kestrova::conn {

// The keys of the newest UpdateCipherKeys of a session: secrets. Held in memory only,
// never logged, shown, exported or saved; wiped when the last holder lets go (a newer
// set replaced them, or the session went). Made by the session task, read only by the
// data packet monitor, which decrypts a UDP data channel's data packets with them.
struct CipherKeys {
    static constexpr std::size_t keyBytes = 32;  // AES-256
    static constexpr std::size_t ivBytes = 16;
    struct Set {
        std::array<uint8_t, keyBytes> key{};
        std::array<uint8_t, ivBytes> iv{};
    };
    std::array<Set, 2> sets{};  // even (CipherIndex clear), odd (CipherIndex set)
    int active = 0;             // the set the publisher named active

    CipherKeys() = default;
    ~CipherKeys();
    CipherKeys(const CipherKeys&) = delete;
    CipherKeys& operator=(const CipherKeys&) = delete;
};

// Who may take a session's cipher keys: only the data packet monitor can make one of
// these, so the readers of a session (views, metrics) cannot reach the keys.
class CipherKeyAccess {
    friend class ::kestrova::DataPacketMonitor;
    CipherKeyAccess() = default;
};

// Why a signal has no name from the metadata (or that it has one).
enum class NameWhy : uint8_t {
    Named,          // the metadata named it
    NoCache,        // no signal index cache was seen for its session
    NoMetadata,     // a cache gives its key, but no metadata was seen or loaded
    NotInCache,     // the caches seen do not list its runtime ID
    NotInMetadata,  // the metadata has no row for its signal ID or key
};
// "" for Named; "joined after the signal index cache", "no metadata requested",
// "not in the signal index cache", "not in the metadata".
std::string_view nameWhyText(NameWhy w);

struct SignalName {
    // Point tag, else signal reference, else the SOURCE:n key from the cache; empty
    // when not even the key is known.
    std::string label;
    std::string key;            // SOURCE:n from the cache, when known
    std::string kind;           // signal acronym (VPHM, FREQ, STAT, ...)
    std::string device;         // the device's name, else its acronym
    std::string deviceAcronym;  // as the measurement row names it
    std::string phasor;         // the phasor's label, for phasor measurements
    NameWhy why = NameWhy::NoCache;
    // Listed only by the cache the session switched away from: a runtime ID the switch
    // left behind, not a signal that went stale.
    bool retired = false;
};

// Where the metadata a session names its signals by came from.
enum class MetadataSource : uint8_t { None, Session, StateDirectory, File };
std::string_view metadataSourceText(MetadataSource s);  // "", "session", "state directory", "metadata file"

struct SessionFacts {
    // Endpoints as the publisher's direction names them: publisher (its sender) and
    // subscriber; filled by whichever direction is seen first.
    std::string publisher, subscriber;
    std::string vlan;
    // The publisher's side opened the TCP connection (known only when the handshake
    // was seen; reverse connections are valid).
    bool reverse = false;
    bool handshakeSeen = false;
    // Commands were read: the subscriber's direction is captured too (a mirror port,
    // or the publisher's own host).
    bool commandsSeen = false;
    int64_t commands = 0;
    // A direction of the connection is in the legacy framing (marker AA BB CC DD): not
    // STTP, nothing of it is read.
    bool legacy = false;

    // ---- Modes ----
    bool modesSeen = false;
    OperationalModes modes;
    // The encoding every string follows: the modes', else told from the bytes.
    TextEncoding encoding = TextEncoding::Unknown;
    // Protocol version: the modes', else told from the cache's form (0: unknown).
    int version = 0;

    // ---- Subscription ----
    std::optional<Subscription> subscription;  // the newest Subscribe
    int64_t subscriptions = 0;
    std::optional<bool> subscribeAccepted;  // the publisher's answer to it
    std::string subscribeAnswer;            // its text (Succeeded or Failed)
    bool unsubscribed = false;

    // ---- Metadata ----
    bool metadataRequested = false;  // a MetadataRefresh was seen, or metadata came
    std::string metadataFilter;
    MetadataSource metadataSource = MetadataSource::None;
    std::size_t metadataMeasurements = 0, metadataDevices = 0;
    std::string metadataNote;  // why the newest metadata could not be read

    // ---- Signal index cache ----
    std::array<std::size_t, 2> cacheEntries{};
    std::array<bool, 2> cachePresent{};
    int activeSlot = -1;  // the slot data packets refer to, when known
    int newestSlot = -1;  // the slot of the newest cache
    bool cacheConfirmed = false;  // the subscriber confirmed the newest cache
    int64_t cacheUpdates = 0;
    bool cacheFromStateDirectory = false;
    std::string cacheNote;  // why the newest cache could not be read
    // The signal IDs matched the metadata only in the other byte order.
    bool mixedEndianGuids = false;

    // ---- Cipher keys ----
    // UpdateCipherKeys came (the keys themselves are never part of the facts), how
    // often, and why the newest could not be read.
    bool cipherKeysSeen = false;
    int64_t cipherKeyUpdates = 0;
    std::string cipherKeysNote;

    // "udp" when the subscription asked for a UDP data channel, else "tcp".
    std::string_view transport() const;
    // What is compressed and how ("GZip, TSSC", "TSSC", "none"); from the modes and
    // the subscription, "unknown" when neither was seen.
    std::string compression() const;
};

// What a reader names signals by, taken once: immutable, so a view renders its rows
// from one consistent set however the session changes meanwhile.
class SignalNames {
public:
    SignalNames() = default;
    // The name of runtime ID `id` in the slot data packets refer to (the active slot,
    // else `dataSlot` as the newest data packet's CacheIndex flag gave it, else the
    // newest cache); an ID not in that slot is looked up in the other one (a retired
    // ID, or a publisher that never sets the flag).
    SignalName name(uint32_t id) const;
    bool anyCache() const { return caches_[0] || caches_[1]; }
    // Whether the session switched caches (both slots hold one and the active slot is
    // known), and whether runtime ID `id` is one the switch left behind: listed only by
    // the cache no longer in use. Such an ID is no signal that went stale; readers
    // leave it out of their stale counts. Two lookups, no strings.
    bool switched() const { return inUseKnown_ && slot_ >= 0 && caches_[0] && caches_[1]; }
    bool retired(uint32_t id) const;
    // The device part of a name, without building the rest: views into the metadata,
    // valid while this object lives. Empty acronym and name when no device is named
    // (`why` says why, or Named for a measurement row that names no device).
    struct DeviceOf {
        std::string_view acronym, name, phasor;
        NameWhy why = NameWhy::NoCache;
    };
    DeviceOf deviceOf(uint32_t id) const;
    // Of a direction's signals, how many are retired, and how many of those are stale.
    struct Retired {
        int64_t signals = 0, stale = 0;
    };
    Retired retiredOf(const SignalTable& t) const;
    bool anyMetadata() const { return metadata_ != nullptr; }
    const meta::Metadata* metadata() const { return metadata_.get(); }

private:
    friend class Session;
    // The cache entry of runtime ID `id` (null with `why` when none) and its
    // measurement row (null with `why` when none); `retired` when only the cache
    // switched away from lists it.
    const meta::Measurement* find(uint32_t id, const SignalCacheEntry*& entry, NameWhy& why, bool& retired) const;
    std::array<std::shared_ptr<const SignalCache>, 2> caches_;
    int slot_ = -1;
    // Whether slot_ is known to be the one data packets use now (a confirm seen, or
    // data packets naming the slot), rather than a guess: only then is an ID found
    // in the other cache alone one the switch left behind.
    bool inUseKnown_ = false;
    std::shared_ptr<const meta::Metadata> metadata_;
    bool mixedEndian_ = false;
};

class Session {
public:
    SessionFacts facts() const;
    // `dataSlot`: the cache slot the newest data packet named (-1: unknown).
    SignalNames names(int dataSlot = -1) const;

    // ---- Writers: the session task ----
    template <class F>
    void update(F&& f) {
        std::lock_guard lock(mu_);
        f(facts_);
    }
    // A new cache in its slot; it becomes active once confirmed (or once data packets
    // name its slot). The first cache of a session is active at once.
    void setCache(std::shared_ptr<const SignalCache> cache, bool fromStateDirectory = false);
    // The subscriber confirmed the newest cache: data packets now refer to its slot.
    void confirmCache();
    void setMetadata(std::shared_ptr<const meta::Metadata> m, MetadataSource from);
    // Metadata to fall back on while the session has none of its own (--metadata).
    void setFallbackMetadata(std::shared_ptr<const meta::Metadata> m);
    // The newest cache and metadata as stored (for the state directory).
    std::shared_ptr<const SignalCache> newestCache() const;
    std::shared_ptr<const meta::Metadata> ownMetadata() const;
    // Heap the session's caches and metadata hold.
    std::size_t bytes() const;

    // The newest cipher keys (null: none readable seen); replacing them lets go of the
    // old ones, which are wiped once the monitor is done with them too.
    void setCipherKeys(std::shared_ptr<const CipherKeys> keys);
    std::shared_ptr<const CipherKeys> cipherKeys(CipherKeyAccess) const;
    // An UpdateCipherKeys was seen, readable or not: the session's data packets may be
    // encrypted. Cheap: no copy of the facts.
    bool cipherKeysSeen() const;

private:
    mutable std::mutex mu_;
    SessionFacts facts_;
    std::array<std::shared_ptr<const SignalCache>, 2> caches_;
    std::shared_ptr<const meta::Metadata> metadata_, fallback_;
    std::shared_ptr<const CipherKeys> cipherKeys_;
};

}  // namespace kestrova::conn
