#include "sttp/udp_datagram.hpp"

#include "core/bytes.hpp"
#include "sttp/constants.hpp"

namespace kestrova {

void UdpResponseWalk::finish() {
    if (done_) return;
    done_ = true;
    if (!counters_) return;
    ++counters_->datagrams;
    if (overrun_) ++counters_->overruns;
}

bool UdpResponseWalk::next(UdpResponse& out) {
    if (done_) return false;
    if (rest_.empty()) {
        finish();
        return false;
    }
    if (rest_.size() < ResponseHeaderSize) {
        overrun_ = true;
        finish();
        return false;
    }
    const uint64_t len = readBE32(rest_.data() + 2);
    if (len > rest_.size() - ResponseHeaderSize) {
        overrun_ = true;
        finish();
        return false;
    }
    const std::size_t n = ResponseHeaderSize + static_cast<std::size_t>(len);
    out.code = rest_[0];
    out.command = rest_[1];
    out.bytes = rest_.first(n);
    out.payload = out.bytes.subspan(ResponseHeaderSize);
    out.kind = out.code == ServerResponse::DataPacket    ? UdpResponseKind::DataPacket
               : out.code == ServerResponse::BufferBlock ? UdpResponseKind::BufferBlock
                                                         : UdpResponseKind::Other;
    rest_ = rest_.subspan(n);
    if (counters_) {
        switch (out.kind) {
            case UdpResponseKind::DataPacket: ++counters_->dataPackets; break;
            case UdpResponseKind::BufferBlock: ++counters_->bufferBlocks; break;
            case UdpResponseKind::Other: ++counters_->other; break;
        }
    }
    return true;
}

bool parseBufferBlock(std::span<const uint8_t> payload, BufferBlock& out, BufferBlockForm form) {
    out = BufferBlock{};
    constexpr std::size_t withoutFlags = 8, withFlags = 9;
    if (form == BufferBlockForm::Unknown) {
        if (payload.size() < withoutFlags) return false;
        const bool flagsFit = payload.size() >= withFlags && (payload[4] & ~BufferBlockFlags::Known) == 0;
        form = flagsFit ? BufferBlockForm::WithFlags : BufferBlockForm::WithoutFlags;
    }
    const bool hasFlags = form == BufferBlockForm::WithFlags;
    if (payload.size() < (hasFlags ? withFlags : withoutFlags)) return false;
    out.sequence = readBE32(payload.data());
    out.hasFlags = hasFlags;
    out.flags = hasFlags ? payload[4] : 0;
    const std::size_t id = hasFlags ? 5 : 4;
    out.runtimeId = readBE32(payload.data() + id);
    out.data = payload.subspan(id + 4);
    return true;
}

}  // namespace kestrova
