#include "analysis/framing.hpp"

#include <algorithm>

#include "analysis/tls_direction.hpp"
#include "conn/connection.hpp"
#include "core/bytes.hpp"
#include "core/task.hpp"
#include "core/timefmt.hpp"
#include "diag/debug.hpp"
#include "sttp/constants.hpp"
#include "sttp/data_packet.hpp"
#include "sttp/session.hpp"

namespace kestrova {

namespace {

// A length prefix a frame may carry: at least the response header, at most the
// largest frame.
bool plausibleLength(uint32_t L) { return L >= ResponseHeaderSize && L <= maxSTTPFrame; }

// The check of a message header (the length prefix and the response header, which
// must be there in full at p): the frame length L it gives when L is plausible and
// agrees with the payload length (L = 6 + P), else 0.
uint32_t headerFrameLength(const uint8_t* p) {
    const uint32_t L = readBE32(p);
    return plausibleLength(L) && static_cast<uint32_t>(readBE32(p + 6) + 6u) == L ? L : 0;
}

// A length prefix a command frame may carry: the code at least.
bool plausibleCommandLength(uint32_t L, uint32_t cap = maxCommandFrame) { return L >= 1 && L <= cap; }

// A command header (length prefix and code, there in full at p): its frame length L,
// else 0.
uint32_t commandFrameLength(const uint8_t* p, uint32_t cap = maxCommandFrame) {
    const uint32_t L = readBE32(p);
    return plausibleCommandLength(L, cap) && isCommandCode(p[PayloadHeaderSize]) ? L : 0;
}

constexpr std::size_t commandHeaderSize = PayloadHeaderSize + 1;

// What a verdict on a whole candidate command frame needs: what follows it begins
// with another command header, or (`endCounts`: the bytes are one whole segment) the
// frame ends the bytes. A length and one code byte alone are a weak check; a second
// header in step with the first, or a sender's write boundary, makes a false start all
// but impossible. Where the bytes end is no evidence in the middle of a stream: a
// read may end anywhere.
enum class CommandVerdict { No, NeedMore, Yes };
CommandVerdict wholeCommandStart(std::span<const uint8_t> b, uint32_t cap, bool endCounts) {
    if (b.size() < commandHeaderSize) return CommandVerdict::NeedMore;
    const uint32_t L = commandFrameLength(b.data(), cap);
    if (L == 0) return CommandVerdict::No;
    const std::size_t total = std::size_t{L} + PayloadHeaderSize;
    if (b.size() < total) return CommandVerdict::NeedMore;
    const auto after = b.subspan(total);
    if (after.empty() && endCounts) return CommandVerdict::Yes;
    if (after.size() < commandHeaderSize) return CommandVerdict::NeedMore;
    return commandFrameLength(after.data()) != 0 ? CommandVerdict::Yes : CommandVerdict::No;
}

// Whether a believable response header starts within the first `span` bytes of b.
bool responseHeaderWithin(std::span<const uint8_t> b, std::size_t span) {
    for (std::size_t i = 0; i < span && b.size() - i >= PayloadHeaderSize + ResponseHeaderSize; ++i)
        if (plausibleFrameStart(b.subspan(i))) return true;
    return false;
}

}  // namespace

bool plausibleCommandStart(std::span<const uint8_t> b, uint32_t cap) {
    if (b.size() < commandHeaderSize || commandFrameLength(b.data(), cap) == 0) return false;
    // A segment that ends inside the frame, or a few bytes past it, says no more than
    // its header.
    return wholeCommandStart(b, cap, true) != CommandVerdict::No;
}

bool wholeCommandsSegment(std::span<const uint8_t> b, uint32_t cap) {
    // Each step is a header of five bytes at least: the walk is bounded by the bytes.
    std::size_t at = 0;
    while (at < b.size()) {
        if (b.size() - at < commandHeaderSize) return false;
        const uint32_t L = commandFrameLength(b.data() + at, cap);
        if (L == 0) return false;
        at += std::size_t{L} + PayloadHeaderSize;
    }
    return at == b.size() && !b.empty();
}

bool legacyFrameStart(std::span<const uint8_t> b) {
    return b.size() >= legacyHeaderSize && std::equal(legacyMarker.begin(), legacyMarker.end(), b.begin());
}

FrameChannel& packetChan() {
    // Deliberately never destroyed: stream readers parked in a send at process exit
    // must not touch a destructed channel.
    static auto* ch = [] {
        auto* c = new FrameChannel(16384);
        c->setByteCapacity(frameChannelBytes);
        return c;
    }();
    return *ch;
}

bool plausibleFrameStart(std::span<const uint8_t> b) {
    if (b.size() < PayloadHeaderSize + ResponseHeaderSize) return false;
    return headerFrameLength(b.data()) != 0 && isServerResponse(b[4]);
}

FrameCut nextSTTPFrame(std::span<const uint8_t> acc) {
    // Dropped bytes are tallied locally and added once: a flood of garbage then costs
    // one atomic addition per call rather than one per byte, with the same total.
    int64_t dropped = 0;
    auto done = [&](FrameCut cut) {
        if (dropped) dbgAdd(dbgResyncDrops, dropped);
        return cut;
    };
    for (;;) {
        if (acc.size() < PayloadHeaderSize) return done({{}, acc, false});
        // An implausible length prefix is dropped at once, without waiting for the
        // rest of a header it cannot begin.
        if (!plausibleLength(readBE32(acc.data()))) {
            acc = acc.subspan(1);
            ++dropped;
            continue;
        }
        if (acc.size() < PayloadHeaderSize + ResponseHeaderSize) return done({{}, acc, false});
        const uint32_t L = headerFrameLength(acc.data());
        if (L == 0) {
            acc = acc.subspan(1);
            ++dropped;
            continue;
        }
        const std::size_t total = std::size_t{L} + PayloadHeaderSize;
        if (acc.size() < total) return done({{}, acc, false});
        return done({acc.first(total), acc.subspan(total), true});
    }
}

FrameCut nextFrame(std::span<const uint8_t> acc, conn::Framing& kind, bool streamStart) {
    using conn::Framing;
    if (kind == Framing::Responses || kind == Framing::Legacy) return nextSTTPFrame(acc);
    int64_t dropped = 0;
    auto done = [&](FrameCut cut) {
        if (dropped) dbgAdd(dbgResyncDrops, dropped);
        return cut;
    };
    auto drop = [&] {
        acc = acc.subspan(1);
        ++dropped;
    };
    for (;;) {
        if (acc.size() < PayloadHeaderSize) return done({{}, acc, false});
        const uint32_t L = readBE32(acc.data());
        if (kind == Framing::Commands) {
            if (!plausibleCommandLength(L)) {
                drop();
                continue;
            }
            if (acc.size() < commandHeaderSize) return done({{}, acc, false});
            if (!isCommandCode(acc[PayloadHeaderSize])) {
                drop();
                continue;
            }
            const std::size_t total = std::size_t{L} + PayloadHeaderSize;
            if (acc.size() < total) return done({{}, acc, false});
            return done({acc.first(total), acc.subspan(total), true, true});
        }
        // Undecided: the first believable frame of either kind decides. Response and
        // command codes never overlap, so the code byte says which check applies.
        const bool asResponse = plausibleLength(L);
        const bool asCommand = plausibleCommandLength(L, commandProbeFrame);
        if (!asResponse && !asCommand) {
            drop();
            continue;
        }
        if (acc.size() < commandHeaderSize) return done({{}, acc, false});
        if (asCommand && isCommandCode(acc[PayloadHeaderSize])) {
            // The direction's very first bytes are a frame's start: a command header
            // there is believable by itself (the subscriber's first command).
            const CommandVerdict v =
                streamStart && dropped == 0 ? CommandVerdict::Yes : wholeCommandStart(acc, commandProbeFrame, false);
            switch (v) {
                case CommandVerdict::NeedMore:
                    // While it waits for its tail, a believable response header
                    // further on (the strong check) settles it the other way.
                    if (responseHeaderWithin(acc.subspan(1), L)) {
                        drop();
                        continue;
                    }
                    return done({{}, acc, false});
                case CommandVerdict::No:
                    drop();
                    continue;
                case CommandVerdict::Yes:
                    break;
            }
            kind = Framing::Commands;
            const std::size_t total = std::size_t{L} + PayloadHeaderSize;
            if (acc.size() < total) return done({{}, acc, false});
            return done({acc.first(total), acc.subspan(total), true, true});
        }
        if (!asResponse || !isServerResponse(acc[PayloadHeaderSize])) {
            drop();
            continue;
        }
        if (acc.size() < PayloadHeaderSize + ResponseHeaderSize) return done({{}, acc, false});
        if (headerFrameLength(acc.data()) == 0) {
            drop();
            continue;
        }
        kind = Framing::Responses;
        const std::size_t total = std::size_t{L} + PayloadHeaderSize;
        if (acc.size() < total) return done({{}, acc, false});
        return done({acc.first(total), acc.subspan(total), true, false});
    }
}

STTPFramer::STTPFramer(FrameChannel& out, std::stop_token stop, ConnRef conn, conn::Registry* table)
    : out_(out), stop_(std::move(stop)), conn_(std::move(conn)), table_(table) {}

bool STTPFramer::carriedMessages() const { return framesCut_ > 0 || (tls_ && tls_->proven()); }

STTPFramer::~STTPFramer() = default;

std::size_t STTPFramer::held() const { return acc_.capacity() + (tls_ ? tls_->held() : 0); }

bool STTPFramer::takenAsTls(std::span<const uint8_t> bytes, const net::Delivery& how) {
    if (start_ == Start::Tls) {
        dbgAdd(dbgStreamBytes, static_cast<int64_t>(bytes.size()));
        tls_->onData(bytes);
        return true;
    }
    std::array<uint8_t, tls::startProbeBytes> look{};
    std::copy_n(startHeld_.begin(), startHeldLen_, look.begin());
    const std::size_t more = std::min(bytes.size(), look.size() - startHeldLen_);
    std::copy_n(bytes.begin(), more, look.begin() + static_cast<std::ptrdiff_t>(startHeldLen_));
    switch (tls::classifyStart(std::span<const uint8_t>(look.data(), startHeldLen_ + more))) {
        case tls::StartVerdict::NeedMore:
            // Fewer bytes than a record header, all of them as TLS begins: wait.
            if (startHeldLen_ == 0) startHow_ = how;
            std::copy_n(bytes.begin(), bytes.size(), startHeld_.begin() + static_cast<std::ptrdiff_t>(startHeldLen_));
            startHeldLen_ += bytes.size();
            return true;
        case tls::StartVerdict::Tls: {
            start_ = Start::Tls;
            tls_ = std::make_unique<TlsDirection>(conn_, table_);
            const std::span<const uint8_t> held(startHeld_.data(), startHeldLen_);
            startHeldLen_ = 0;
            dbgAdd(dbgStreamBytes, static_cast<int64_t>(held.size() + bytes.size()));
            tls_->onData(held);
            tls_->onData(bytes);
            return true;
        }
        case tls::StartVerdict::NotTls:
            if (joined_ && startHeldLen_ == 0 && how.segmentStart && tls::looksLikeJoinedTls(bytes)) {
                start_ = Start::Tls;
                tls_ = std::make_unique<TlsDirection>(conn_, table_);
                tls_->onGap();  // the handshake is behind us: nothing to read
                dbgAdd(dbgStreamBytes, static_cast<int64_t>(bytes.size()));
                tls_->onData(bytes);  // read no further, but shown as records of the session
                return true;
            }
            break;
    }
    start_ = Start::Sttp;
    if (startHeldLen_ > 0) {
        // What was held back is the direction's first bytes: frame them first.
        const std::array<uint8_t, tls::startProbeBytes> held = startHeld_;
        const std::size_t n = startHeldLen_;
        startHeldLen_ = 0;
        onData(std::span<const uint8_t>(held.data(), n), startHow_);
    }
    return false;
}

std::size_t STTPFramer::pending() const { return acc_.size() - head_; }

net::StreamLosses* STTPFramer::losses() { return conn_ ? &conn_->figures->losses : nullptr; }

void STTPFramer::onData(std::span<const uint8_t> bytes) { onData(bytes, net::Delivery{}); }

void STTPFramer::onData(std::span<const uint8_t> bytes, const net::Delivery& how) {
    if (ended_) return;
    if (kind_ == conn::Framing::Legacy) {
        dbgAdd(dbgStreamBytes, static_cast<int64_t>(bytes.size()));
        return;
    }
    if (start_ != Start::Sttp && takenAsTls(bytes, how)) return;
    if (!synced_) {
        if (kind_ == conn::Framing::Undecided && how.segmentStart && legacyFrameStart(bytes)) {
            // Joined on a segment of the legacy framing: labelled, not hunted through.
            markLegacy();
            dbgAdd(dbgStreamBytes, static_cast<int64_t>(bytes.size()));
            return;
        }
        // A direction still undecided takes a segment of commands for its footing only
        // when the segment is whole commands, end to end: a subscriber writes whole
        // commands, while the middle of a publisher's frame (zeros and small numbers)
        // can show a command header or two by chance, and must not turn a response
        // direction into a command one.
        const bool asResponses = kind_ != conn::Framing::Commands && plausibleFrameStart(bytes);
        const bool asCommands = kind_ == conn::Framing::Commands ? plausibleCommandStart(bytes)
                                : kind_ == conn::Framing::Undecided && !asResponses
                                    ? wholeCommandsSegment(bytes, commandProbeFrame)
                                    : false;
        const bool aligned = how.segmentStart && (asResponses || asCommands);
        if (aligned && kind_ == conn::Framing::Undecided && asCommands) {
            kind_ = conn::Framing::Commands;
            decided(conn::Framing::Undecided);
        }
        if (aligned || (how.segmentStart && ++unalignedSegments_ > maxUnalignedSegments)) {
            synced_ = true;
        } else {
            dbgAdd(dbgStreamBytes, static_cast<int64_t>(bytes.size()));
            dbgAdd(dbgResyncDrops, static_cast<int64_t>(bytes.size()));
            return;
        }
    }
    // The reader takes at most one read buffer at a time; a larger hand-off is read in
    // several turns, exactly as a 4096-byte buffer would see it.
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), streamReadSize);
        consume(bytes.first(n), how.arrivalNs);
        bytes = bytes.subspan(n);
    }
}

void STTPFramer::onGap() {
    if (ended_ || kind_ == conn::Framing::Legacy) return;
    atStart_ = false;
    streamStart_ = false;
    if (tls_) {
        tls_->onGap();
        return;
    }
    if (start_ == Start::Undecided && startHeldLen_ == 0) joined_ = true;
    if (startHeldLen_ > 0) {
        // The few bytes held to judge the start are followed by missing ones: this is
        // no TLS start that can be read; they go the way of any partial frame.
        dbgAdd(dbgStreamBytes, static_cast<int64_t>(startHeldLen_));
        dbgAdd(dbgResyncDrops, static_cast<int64_t>(startHeldLen_));
        startHeldLen_ = 0;
        start_ = Start::Sttp;
    }
    // Whatever partial frame is held would be completed with bytes from the far side
    // of the gap: drop it, and find the footing again.
    dbgAdd(dbgResyncDrops, static_cast<int64_t>(pending()));
    acc_.clear();
    head_ = 0;
    if (acc_.capacity() > framerKeepCapacity) acc_.shrink_to_fit();
    synced_ = false;
    unalignedSegments_ = 0;
}

void STTPFramer::consume(std::span<const uint8_t> chunk, int64_t arrivalNs) {
    dbgAdd(dbgStreamBytes, static_cast<int64_t>(chunk.size()));

    // Release the consumed front before growing. Moving the live bytes only when they
    // are no more than what was consumed keeps the cost linear in the stream length,
    // even while a large frame is held back waiting for its tail.
    if (head_ == acc_.size()) {
        acc_.clear();
        head_ = 0;
    } else if (head_ > 0 && head_ >= acc_.size() - head_) {
        acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    growFor(chunk.size());
    acc_.insert(acc_.end(), chunk.begin(), chunk.end());

    if (atStart_) {
        // The stream's first bytes: the legacy marker is looked for before any byte
        // is taken for a frame (its first byte can never begin an STTP length).
        const std::span<const uint8_t> first(acc_.data() + head_, acc_.size() - head_);
        const std::size_t n = std::min(first.size(), legacyMarker.size());
        if (std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n), legacyMarker.begin())) {
            if (first.size() < legacyHeaderSize) return;  // held until the length is there too
            markLegacy();
            return;
        }
        atStart_ = false;
    }

    for (;;) {
        const std::span<const uint8_t> live(acc_.data() + head_, acc_.size() - head_);
        // A publisher's direction, once decided, is cut as responses on the direct path
        // (the cutter inlined here, as every data packet takes it).
        FrameCut cut;
        if (kind_ == conn::Framing::Responses) {
            cut = nextSTTPFrame(live);
        } else {
            const conn::Framing before = kind_;
            cut = nextFrame(live, kind_, streamStart_);
            if (kind_ != before) decided(before);
            if (cut.ok || cut.rest.size() != live.size()) streamStart_ = false;
        }
        head_ = static_cast<std::size_t>(cut.rest.data() - acc_.data());
        if (cut.rest.empty()) head_ = acc_.size();
        if (!cut.ok) break;
        ++framesCut_;
        // Checked here, on the capture thread, so the reassembler ranks the direction
        // the moment its first data packet is cut, whether or not it will decode.
        if (!cut.command && cut.frame[PayloadHeaderSize] == ServerResponse::DataPacket &&
            wellFormedDataPacket(cut.frame.subspan(PayloadHeaderSize)))
            ++dataPackets_;
        dbgAdd(dbgFramesEmitted);
        dbgSampleFrame(cut.frame);
        Frame frame{std::vector<uint8_t>(cut.frame.begin(), cut.frame.end()), conn_, arrivalNs};
        frame.command = cut.command;
        // Gives way to the root cancellation so a full packetChan can never hold the
        // capture loop (and with it the shutdown) forever; the frame is then dropped.
        out_.send(std::move(frame), stop_);
    }
    trimAfterCut();
}

void STTPFramer::decided(conn::Framing) {
    if (conn_) conn_->figures->framing.store(kind_, std::memory_order_relaxed);
}

void STTPFramer::markLegacy() {
    kind_ = conn::Framing::Legacy;
    atStart_ = false;
    synced_ = true;
    acc_.clear();
    acc_.shrink_to_fit();
    head_ = 0;
    if (!conn_) return;
    // Marked before it is listed, so the table weighs it as the weak kind it is.
    conn_->figures->framing.store(conn::Framing::Legacy, std::memory_order_relaxed);
    if (table_) table_->add(*conn_);
}

void STTPFramer::growFor(std::size_t n) {
    const std::size_t need = acc_.size() + n;
    if (need <= acc_.capacity()) return;
    // The buffer grows with the bytes that have come, never to the length a header
    // merely promises: a sender can declare 64 MiB in ten bytes and never send more.
    // It doubles (an amortised linear cost even for the largest frame) but never past
    // the end of the frame under way, so a frame that does come in full is held in
    // about its own size.
    std::size_t target = need;
    const std::span<const uint8_t> live(acc_.data() + head_, acc_.size() - head_);
    const uint32_t declared = kind_ == conn::Framing::Commands
                                  ? (live.size() >= commandHeaderSize ? commandFrameLength(live.data()) : 0)
                              : live.size() >= PayloadHeaderSize + ResponseHeaderSize ? headerFrameLength(live.data())
                                                                                     : 0;
    {
        if (const uint32_t L = declared) {
            const std::size_t frameEnd = head_ + std::size_t{L} + PayloadHeaderSize;
            target = std::max(need, std::min(2 * acc_.capacity(), frameEnd));
        }
    }
    acc_.reserve(target);
}

void STTPFramer::trimAfterCut() {
    // A large frame, once cut, gives its memory back so it does not pin its size for
    // the rest of the stream.
    const std::size_t live = acc_.size() - head_;
    if (acc_.capacity() <= framerKeepCapacity || acc_.capacity() <= 2 * live) return;
    std::vector<uint8_t> moved;
    moved.reserve(std::max(live, streamReadSize));
    moved.assign(acc_.begin() + static_cast<std::ptrdiff_t>(head_), acc_.end());
    acc_.swap(moved);
    head_ = 0;
}

void STTPFramer::onEnd() { onEnd(net::EndReason::Finished); }

void STTPFramer::onEnd(net::EndReason why) {
    if (conn_ && !ended_) {
        conn_->figures->end(why == net::EndReason::Evicted ? conn::DirState::Evicted : conn::DirState::Closed,
                            nowMonoNanos());
        // After the direction's last frame, so the data packet monitor releases its
        // state for the direction once every body of it has been handled. A direction
        // that never gave a frame has no such state.
        if (framesCut_ > 0) {
            Frame marker;
            marker.conn = conn_;
            marker.end = true;
            out_.send(std::move(marker), stop_);
        }
    }
    if (tls_) tls_->end();
    // A partial frame left at the end of the direction is discarded (and so are
    // bytes held to judge its start).
    if (startHeldLen_ > 0) {
        dbgAdd(dbgStreamBytes, static_cast<int64_t>(startHeldLen_));
        startHeldLen_ = 0;
    }
    ended_ = true;
    acc_.clear();
    acc_.shrink_to_fit();
    head_ = 0;
}

std::unique_ptr<net::StreamSink> tcpStreamFactory::New(const net::NetLayer& net, const net::TCPLayer& tcp) {
    return std::make_unique<STTPFramer>(out_, stop_, conn::newConnection(net, tcp), table_);
}

void handleASMTCPPackets(std::stop_token ctx, WaitGroup& wg, FrameChannel& packetChan, Channel<FrameBody>& sttpChan,
                         Channel<FrameBody>& dataPacketChan, Channel<FrameBody>& sessionChan,
                         ResponseFilter toSession) {
    WaitGroupDone done(wg);
    // A send that fails because the channel closed loses that body only; one that
    // fails because the monitor stops ends the router.
    auto sendTo = [&](Channel<FrameBody>& ch, FrameBody&& b) { return ch.send(std::move(b), ctx) || !ctx.stop_requested(); };
    for (;;) {
        auto frame = packetChan.receiveBatched(ctx, routerBatchLinger);
        if (!frame) return;  // cancelled (packetChan itself is never closed)
        if (frame->end) {
            // The data packet monitor and the session reader keep state per direction;
            // each learns of its end in stream order.
            FrameBody copy;
            copy.conn = frame->conn;
            copy.arrivalNs = frame->arrivalNs;
            copy.end = true;
            FrameBody marker(std::move(*frame), 0);
            if (!sendTo(dataPacketChan, std::move(marker))) return;
            if (!sendTo(sessionChan, std::move(copy))) return;
            continue;
        }
        if (frame->bytes.size() < PayloadHeaderSize) continue;
        if (frame->command) {
            // A command is a code and its payload: one byte of body is a whole command.
            if (readBE32(frame->bytes.data()) < 1) continue;
            dbgAdd(dbgFramesFwd);
            if (!sendTo(sessionChan, FrameBody(std::move(*frame), PayloadHeaderSize))) return;
            continue;
        }
        if (readBE32(frame->bytes.data()) < 2) continue;
        dbgAdd(dbgFramesFwd);
        FrameBody body(std::move(*frame), PayloadHeaderSize);
        const auto b = body.bytes();
        if (!b.empty() && b[0] == ServerResponse::UpdateBaseTimes) {
            // A small copy for the data packet monitor, in stream order with the data
            // packets of the same connection (without memory for it, the copy is
            // skipped and the line still goes out).
            std::optional<FrameBody> copy;
            dropOnAllocFailure([&] { copy = FrameBody::fromBytes(std::vector<uint8_t>(b.begin(), b.end())); });
            if (copy) {
                copy->conn = body.conn;
                copy->arrivalNs = body.arrivalNs;
                if (!sendTo(dataPacketChan, std::move(*copy))) return;
            }
        }
        const bool data = !b.empty() && b[0] == ServerResponse::DataPacket;
        if (data && toSession && body.conn && !body.conn->sessionAnnounced) {
            // The session reader learns of a direction that carries data even when it
            // sees no other frame of its session (a monitor that joined after the
            // cache): it then hands the direction its session, with the names a state
            // directory kept or a metadata file gives.
            body.conn->sessionAnnounced = true;
            FrameBody hello;
            hello.conn = body.conn;
            hello.arrivalNs = body.arrivalNs;
            if (!sendTo(sessionChan, std::move(hello))) return;
        }
        // The responses the session reader reads reach their message line through it.
        Channel<FrameBody>& dest = data                                        ? dataPacketChan
                                   : !b.empty() && toSession && toSession(b[0]) ? sessionChan
                                                                                : sttpChan;
        if (!sendTo(dest, std::move(body))) return;
    }
}

}  // namespace kestrova
