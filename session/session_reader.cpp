#include "session/session_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "conn/connection.hpp"
#include "conn/session.hpp"
#include "core/task.hpp"
#include "core/timefmt.hpp"
#include "diag/debug.hpp"
#include "session/state_store.hpp"
#include "sttp/constants.hpp"
#include "sttp/session.hpp"
#include "sttp/signal_cache.hpp"

namespace kestrova::session {

namespace {

constexpr std::size_t kResponseHeader = 6;  // code, command answered, 4-byte length
constexpr std::size_t kMaxAnswerChars = 512;
constexpr std::size_t kMaxFilterChars = 4096;
// Keys of refused sessions remembered so each is counted once; forgotten all at
// once when full, so a flood of new connections costs no more than this.
constexpr std::size_t kMaxRefusedKeys = 4096;
// Directions one session waits for: its two, and a few that reused its ends.
constexpr std::size_t kMaxDirections = 8;

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// One line: control characters (line breaks, tabs) become spaces, runs of spaces one.
std::string oneLine(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const bool space = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
        if (space) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string sizeText(std::size_t n) {
    char buf[32];
    if (n < 1024) std::snprintf(buf, sizeof buf, "%zu B", n);
    else if (n < (std::size_t{1} << 20)) std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024);
    else std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1 << 20));
    return buf;
}

// The session key of a direction, as the publisher's direction names its ends.
StateKey keyOf(const conn::Connection& c, bool command) {
    return command ? StateKey{c.subscriber, c.publisher, c.vlan} : StateKey{c.publisher, c.subscriber, c.vlan};
}

}  // namespace

struct SessionReader::Impl {
    struct Direction {
        bool ended = false;
        bool handed = false;  // its figures were given the session
    };
    struct Entry {
        std::shared_ptr<conn::Session> session;
        StateKey key;
        std::unordered_map<uint64_t, Direction> dirs;  // by connection id
        std::size_t metadataBytes = 0;
        std::array<std::size_t, 2> cacheBytes{};
    };

    Impl(SessionOptions o, Channel<std::string>* m, SessionCounts& c) : opts(std::move(o)), msgChan(m), counts(c) {
        if (opts.fallbackMetadata) {
            held = opts.fallbackMetadata->bytes();
            counts.bytesHeld.store(static_cast<int64_t>(held), std::memory_order_relaxed);
        }
        if (!opts.stateDir.empty()) {
            store = std::make_unique<StateStore>(opts.stateDir, opts.stateDirBytes);
            if (!store->ok()) {
                dbgLog("session: state directory not used: %s", store->error().c_str());
                store.reset();
            }
        }
    }

    SessionOptions opts;
    Channel<std::string>* msgChan;
    SessionCounts& counts;
    mutable std::mutex mu;  // the table, for sessionOf from other threads
    std::unordered_map<std::string, Entry> sessions;
    std::unordered_set<std::string> refusedKeys;
    std::size_t held = 0;
    std::unique_ptr<StateStore> store;
    bool storeFailureLogged = false;
    std::unordered_set<uint16_t> udpPortsTold;

    void setHeld(std::size_t n) {
        held = n;
        counts.bytesHeld.store(static_cast<int64_t>(n), std::memory_order_relaxed);
    }

    // Charges `bytes` for what replaces the charge in `slot`; false (nothing changed)
    // when it would pass the budget.
    bool charge(std::size_t& slot, std::size_t bytes) {
        const std::size_t without = held - slot;
        if (without + bytes > opts.budgetBytes) return false;
        slot = bytes;
        setHeld(without + bytes);
        return true;
    }

    std::string overBudgetNote(const char* what, std::size_t bytes) const {
        return std::string("names not kept: ") + what + " (" + sizeText(bytes) + ") would pass the budget of names (" +
               sizeText(opts.budgetBytes) + ", " + sizeText(held) + " held)";
    }

    void saveState(const Entry& e, StateKind kind, TextEncoding enc, int version, std::span<const uint8_t> payload) {
        if (!store) return;
        if (!store->save(e.key, kind, enc, version, payload) && !storeFailureLogged) {
            storeFailureLogged = true;
            dbgLog("session: state directory write failed (said once): %s", store->error().c_str());
        }
    }

    // A cache that was read: kept when the budget allows, and saved.
    void keepCache(Entry& e, std::shared_ptr<const SignalCache> cache, bool fromStateDirectory) {
        const int slot = cache->slot == 1 ? 1 : 0;
        const std::size_t bytes = cache->bytes();
        if (!charge(e.cacheBytes[slot], bytes)) {
            counts.overBudget.fetch_add(1, std::memory_order_relaxed);
            const std::string note = overBudgetNote("the signal index cache", bytes);
            e.session->update([&](conn::SessionFacts& f) { f.cacheNote = note; });
            return;
        }
        e.session->setCache(std::move(cache), fromStateDirectory);
    }

    bool keepMetadata(Entry& e, std::shared_ptr<const meta::Metadata> m, conn::MetadataSource from) {
        const std::size_t bytes = m->bytes();
        if (!charge(e.metadataBytes, bytes)) {
            counts.overBudget.fetch_add(1, std::memory_order_relaxed);
            const std::string note = overBudgetNote("the metadata", bytes);
            e.session->update([&](conn::SessionFacts& f) { f.metadataNote = note; });
            return false;
        }
        e.session->setMetadata(std::move(m), from);
        return true;
    }

    // What the state directory has of a new session: its names at once after a restart.
    void restore(Entry& e) {
        if (!store) return;
        if (auto rec = store->load(e.key, StateKind::Metadata)) {
            meta::MetadataResult r = meta::parseMetadata(rec->payload, rec->encoding);
            if (r.metadata) keepMetadata(e, std::move(r.metadata), conn::MetadataSource::StateDirectory);
        }
        if (auto rec = store->load(e.key, StateKind::SignalCache)) {
            SignalCacheResult r = parseSignalIndexCache(rec->payload, rec->version, rec->encoding);
            if (r.cache) keepCache(e, std::move(r.cache), true);
        }
    }

    // The session of the direction's connection, made when new (null: the table is full).
    Entry* entryFor(const conn::Connection& c, bool command) {
        StateKey key = keyOf(c, command);
        std::string text = key.text();
        if (auto it = sessions.find(text); it != sessions.end()) return &it->second;
        if (sessions.size() >= opts.maxSessions) {
            if (refusedKeys.size() >= kMaxRefusedKeys) refusedKeys.clear();
            if (refusedKeys.insert(text).second) counts.refused.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        Entry e;
        e.session = std::make_shared<conn::Session>();
        e.key = std::move(key);
        e.session->update([&](conn::SessionFacts& f) {
            f.publisher = e.key.publisher;
            f.subscriber = e.key.subscriber;
            f.vlan = e.key.vlan;
        });
        if (opts.fallbackMetadata) e.session->setFallbackMetadata(opts.fallbackMetadata);
        Entry& in = sessions.emplace(std::move(text), std::move(e)).first->second;
        counts.sessions.store(static_cast<int64_t>(sessions.size()), std::memory_order_relaxed);
        restore(in);
        return &in;
    }

    // The direction as one of the session's, noted on its first body; null when the
    // session already tracks as many as a connection can have open (a direction that
    // reuses the ends of one still open is then not waited for).
    Direction* seen(Entry& e, const conn::Connection& c) {
        if (auto it = e.dirs.find(c.id); it != e.dirs.end()) return &it->second;
        if (e.dirs.size() >= kMaxDirections) std::erase_if(e.dirs, [](const auto& kv) { return kv.second.ended; });
        if (e.dirs.size() >= kMaxDirections) return nullptr;
        if (c.fromHandshake) {
            // Which side opened the connection is known from its handshake; the
            // subscriber is the side that sends commands, so a publisher direction that
            // opened it (or a command direction that did not) is a reverse connection.
            const bool commands = c.figures->framing.load(std::memory_order_relaxed) == conn::Framing::Commands;
            const bool reverse = commands ? !c.opener : c.opener;
            e.session->update([reverse](conn::SessionFacts& f) {
                f.handshakeSeen = true;
                f.reverse = reverse;
            });
        }
        return &e.dirs[c.id];
    }

    void drop(std::unordered_map<std::string, Entry>::iterator it) {
        const Entry& e = it->second;
        setHeld(held - e.metadataBytes - e.cacheBytes[0] - e.cacheBytes[1]);
        sessions.erase(it);
        counts.sessions.store(static_cast<int64_t>(sessions.size()), std::memory_order_relaxed);
    }

    void end(const conn::Connection& c) {
        // Either direction's key is the same text.
        const std::string text = keyOf(c, false).text();
        refusedKeys.erase(text);
        auto it = sessions.find(text);
        if (it == sessions.end()) return;
        if (Direction* d = seen(it->second, c)) d->ended = true;
        for (const auto& [id, d] : it->second.dirs)
            if (!d.ended) return;
        drop(it);
    }

    void udpPortAsked(uint16_t port) {
        if (!opts.udpPortWanted || port == 0 || udpPortsTold.count(port) != 0) return;
        if (udpPortsTold.size() >= opts.maxUdpPorts) return;
        udpPortsTold.insert(port);
        opts.udpPortWanted(port);
    }

    // Returns the message line of the command, if it has one.
    std::optional<std::string> command(const FrameBody& body) {
        counts.commands.fetch_add(1, std::memory_order_relaxed);
        const std::span<const uint8_t> b = body.bytes();
        if (b.empty()) {
            counts.unreadable.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        const uint8_t code = b[0];
        const std::span<const uint8_t> payload = b.subspan(1);
        Entry* e = body.conn ? entryFor(*body.conn, true) : nullptr;
        if (e) seen(*e, *body.conn);
        TextEncoding enc = TextEncoding::Unknown;
        bool unreadable = false;
        if (e) {
            conn::Session& s = *e->session;
            enc = s.facts().encoding;
            std::optional<Subscription> sub;
            if (code == ServerCommand::Subscribe) sub = parseSubscribe(payload, enc);
            std::string filter;
            bool filterOk = true;
            if (code == ServerCommand::MetadataRefresh && !payload.empty()) {
                if (payload.size() < 4 || be32(payload.data()) > payload.size() - 4) filterOk = false;
                else {
                    const auto text = payload.subspan(4, be32(payload.data()));
                    const TextEncoding fe =
                        enc == TextEncoding::Unknown && looksLikeUtf16LE(text) ? TextEncoding::Utf16LE : enc;
                    filter = oneLine(decodeText(text, fe, kMaxFilterChars));
                }
            }
            s.update([&](conn::SessionFacts& f) {
                f.commandsSeen = true;
                ++f.commands;
                switch (code) {
                    case ServerCommand::DefineOperationalModes:
                        if (payload.size() < 4) {
                            unreadable = true;
                            break;
                        }
                        f.modesSeen = true;
                        f.modes = decodeModes(be32(payload.data()));
                        if (f.modes.encoding != TextEncoding::Unknown) f.encoding = f.modes.encoding;
                        if (f.modes.version != 0) f.version = f.modes.version;
                        break;
                    case ServerCommand::MetadataRefresh:
                        f.metadataRequested = true;
                        if (filterOk) f.metadataFilter = filter;
                        else unreadable = true;
                        break;
                    case ServerCommand::Subscribe:
                        ++f.subscriptions;
                        f.subscription = sub;
                        f.subscribeAccepted.reset();
                        f.subscribeAnswer.clear();
                        f.unsubscribed = false;
                        if (!sub) unreadable = true;
                        break;
                    case ServerCommand::Unsubscribe: f.unsubscribed = true; break;
                    default: break;
                }
                enc = f.encoding;
            });
            if (code == ServerCommand::ConfirmUpdateSignalIndexCache) s.confirmCache();
        }
        if (unreadable) counts.unreadable.fetch_add(1, std::memory_order_relaxed);
        if (e && code == ServerCommand::Subscribe) {
            const std::optional<Subscription> sub = e->session->facts().subscription;
            if (sub && sub->udpPort) udpPortAsked(*sub->udpPort);
        }
        const int64_t when = body.arrivalNs != 0 ? body.arrivalNs : nowUnixNanos();
        std::string line = localDateTimeZone(when);
        line += '\t';
        line += commandText(code, payload, enc);
        return line;
    }

    // The session of a publisher direction, handed to its figures on its first body
    // (null: the table is full).
    Entry* handed(const conn::Connection& c) {
        Entry* e = entryFor(c, false);
        if (!e) return nullptr;
        Direction* d = seen(*e, c);
        if (d && !d->handed) {
            d->handed = true;
            c.figures->measure().setSession(e->session);
        }
        return e;
    }

    // A direction that carries data packets, which the router tells of once.
    void announce(const FrameBody& body) {
        if (body.conn) handed(*body.conn);
    }

    void response(const FrameBody& body) {
        if (!body.conn) return;
        const std::span<const uint8_t> b = body.bytes();
        if (b.empty() || !readsResponse(b[0])) return;
        Entry* e = handed(*body.conn);
        if (!e) return;
        conn::Session& s = *e->session;
        const uint8_t code = b[0];
        const uint8_t answered = b.size() > 1 ? b[1] : 0;
        std::span<const uint8_t> payload;
        bool whole = b.size() >= kResponseHeader && be32(b.data() + 2) <= b.size() - kResponseHeader;
        if (whole) payload = b.subspan(kResponseHeader, be32(b.data() + 2));
        const conn::SessionFacts facts = s.facts();

        if (code == ServerResponse::Succeeded && answered == ServerCommand::MetadataRefresh) {
            s.update([](conn::SessionFacts& f) { f.metadataRequested = true; });
            meta::MetadataResult r;
            if (whole) r = meta::parseMetadata(payload, facts.encoding);
            else r.note = "metadata truncated";
            if (!r.metadata) {
                counts.unreadable.fetch_add(1, std::memory_order_relaxed);
                s.update([&](conn::SessionFacts& f) { f.metadataNote = r.note.empty() ? "metadata unreadable" : r.note; });
                return;
            }
            const TextEncoding enc = r.metadata->encoding != TextEncoding::Unknown ? r.metadata->encoding : facts.encoding;
            keepMetadata(*e, r.metadata, conn::MetadataSource::Session);
            saveState(*e, StateKind::Metadata, enc, facts.version, payload);
        } else if ((code == ServerResponse::Succeeded || code == ServerResponse::Failed) &&
                   answered == ServerCommand::Subscribe) {
            std::string text;
            if (whole) {
                TextEncoding enc = facts.encoding;
                if (enc == TextEncoding::Unknown && looksLikeUtf16LE(payload)) enc = TextEncoding::Utf16LE;
                text = oneLine(decodeText(payload, enc, kMaxAnswerChars));
            } else {
                counts.unreadable.fetch_add(1, std::memory_order_relaxed);
            }
            s.update([&](conn::SessionFacts& f) {
                f.subscribeAccepted = code == ServerResponse::Succeeded;
                f.subscribeAnswer = std::move(text);
            });
        } else if (code == ServerResponse::UpdateSignalIndexCache) {
            SignalCacheResult r;
            if (whole) r = parseSignalIndexCache(payload, facts.version, facts.encoding);
            else r.note = "signal index cache truncated";
            if (!r.cache) {
                counts.unreadable.fetch_add(1, std::memory_order_relaxed);
                s.update([&](conn::SessionFacts& f) {
                    f.cacheNote = r.note.empty() ? "signal index cache unreadable" : r.note;
                });
                return;
            }
            const TextEncoding enc = r.cache->encoding != TextEncoding::Unknown ? r.cache->encoding : facts.encoding;
            const int version = r.cache->version;
            keepCache(*e, r.cache, false);
            saveState(*e, StateKind::SignalCache, enc, version, payload);
        } else if (code == ServerResponse::UpdateCipherKeys) {
            // Kept on the session in memory only: never in the state directory, the
            // facts or a log line.
            CipherKeysResult r;
            if (whole) r = parseCipherKeys(payload);
            else r.note = "cipher keys truncated";
            if (!r.keys) counts.unreadable.fetch_add(1, std::memory_order_relaxed);
            s.update([&](conn::SessionFacts& f) {
                ++f.cipherKeyUpdates;
                f.cipherKeysNote = r.keys ? std::string() : r.note;
            });
            // Unreadable keys replace readable older ones too: the publisher uses the
            // new ones from now on, and the old would only decrypt nothing.
            s.setCipherKeys(std::move(r.keys));
        }
        // ConfigurationChanged: a MetadataRefresh and a new cache follow, read as they
        // come; until then the names of the old ones stand.
    }
};

SessionReader::SessionReader(SessionOptions opts, Channel<std::string>* msgChan)
    : impl_(std::make_unique<Impl>(std::move(opts), msgChan, counts_)) {}

SessionReader::~SessionReader() = default;

void SessionReader::handle(const FrameBody& body) {
    std::optional<std::string> line;
    {
        std::lock_guard lock(impl_->mu);
        if (body.end) {
            if (body.conn) impl_->end(*body.conn);
        } else if (body.command) {
            line = impl_->command(body);
        } else if (body.bytes().empty()) {
            impl_->announce(body);
        } else {
            impl_->response(body);
        }
    }
    // Outside the lock: the message channel may make this wait.
    if (line && impl_->msgChan) impl_->msgChan->send(std::move(*line));
}

std::shared_ptr<const conn::Session> SessionReader::sessionOf(const conn::Connection& c) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->sessions.find(keyOf(c, false).text());
    return it == impl_->sessions.end() ? nullptr : it->second.session;
}

namespace {
// The address of an "ip:port" or "[ip6]:port" endpoint.
std::string_view hostOf(std::string_view endpoint) {
    const std::size_t colon = endpoint.rfind(':');
    std::string_view h = colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
}
}  // namespace

UdpSessionFound SessionReader::udpSession(const std::string& publisherHost, const std::string& subscriberHost,
                                          uint16_t udpPort, const std::string& vlan) const {
    std::lock_guard lock(impl_->mu);
    UdpSessionFound best;
    int bestRank = 0;  // 2: its subscription asked for this port; 1: no subscription seen
    for (const auto& [text, e] : impl_->sessions) {
        if (e.key.vlan != vlan || hostOf(e.key.publisher) != publisherHost ||
            hostOf(e.key.subscriber) != subscriberHost)
            continue;
        const conn::SessionFacts f = e.session->facts();
        int rank = 1;
        if (f.subscription) {
            if (!f.subscription->udpPort || *f.subscription->udpPort != udpPort) continue;
            rank = 2;
        }
        if (rank > bestRank) {
            bestRank = rank;
            best = UdpSessionFound{e.session, e.key.publisher, e.key.subscriber};
            if (rank == 2) break;
        }
    }
    return best;
}

CipherKeysResult parseCipherKeys(std::span<const uint8_t> payload) {
    CipherKeysResult out;
    if (payload.empty()) {
        out.note = "cipher keys truncated";
        return out;
    }
    if (payload[0] > 1) {
        out.note = "cipher keys unreadable: active key index " + std::to_string(payload[0]);
        return out;
    }
    auto keys = std::make_shared<conn::CipherKeys>();
    keys->active = payload[0];
    std::size_t at = 1;
    // Copies one blob of exactly `want` bytes into `to`.
    const auto blob = [&](uint8_t* to, std::size_t want, const char* what) {
        if (payload.size() - at < 4) {
            out.note = "cipher keys truncated";
            return false;
        }
        const uint32_t n = be32(payload.data() + at);
        at += 4;
        if (n != want) {
            out.note = std::string("cipher keys unreadable: ") + what + " of " + std::to_string(n) + " bytes, not " +
                       std::to_string(want);
            return false;
        }
        if (payload.size() - at < n) {
            out.note = "cipher keys truncated";
            return false;
        }
        std::copy_n(payload.data() + at, n, to);
        at += n;
        return true;
    };
    for (conn::CipherKeys::Set& set : keys->sets) {
        const bool even = &set == &keys->sets[0];
        if (!blob(set.key.data(), set.key.size(), even ? "even key" : "odd key") ||
            !blob(set.iv.data(), set.iv.size(), even ? "even IV" : "odd IV"))
            return out;  // `keys` goes, wiped
    }
    if (at != payload.size()) {
        out.note = "cipher keys unreadable: " + std::to_string(payload.size() - at) + " bytes after the keys";
        return out;
    }
    out.keys = std::move(keys);
    return out;
}

bool readsResponse(uint8_t code) {
    return code == ServerResponse::Succeeded || code == ServerResponse::Failed ||
           code == ServerResponse::UpdateSignalIndexCache || code == ServerResponse::UpdateCipherKeys ||
           code == ServerResponse::ConfigurationChanged;
}

void handleSessions(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& sessionChan, Channel<FrameBody>& sttpChan,
                    SessionReader& reader) {
    WaitGroupDone done(wg);
    for (;;) {
        auto body = sessionChan.receive(ctx);
        if (!body) return;
        // A body whose reading runs out of memory is dropped from the session, not
        // from the message pane.
        dropOnAllocFailure([&] { reader.handle(*body); });
        // Responses go on for their message line; the router's word of a data
        // direction has no bytes and no line.
        if (!body->command && !body->end && !body->bytes().empty()) sttpChan.send(std::move(*body), ctx);
    }
}

}  // namespace kestrova::session
