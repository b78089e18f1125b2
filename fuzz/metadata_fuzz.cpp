// A metadata payload is outside bytes: any of them must give either a metadata set
// within the limits or a note, never a crash, a hang or memory past the caps. The first
// byte chooses the session's encoding; the rest is the payload, read as it is (GZip
// when it starts with 1F 8B) and, when it is not GZip, also compressed first, which
// must read the same: the reader may not depend on how the text arrives in pieces.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/gzip.hpp"
#include "metadata/metadata.hpp"

namespace {

using namespace kestrova;

std::vector<uint8_t> gzipOf(std::span<const uint8_t> in) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::vector<uint8_t> out(deflateBound(&z, in.size()) + 32);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void check(const meta::MetadataResult& r, const meta::MetadataLimits& lim) {
    if (!r.metadata) {
        if (!r.note.starts_with("metadata")) std::abort();
        return;
    }
    if (!r.note.empty()) std::abort();
    const meta::Metadata& m = *r.metadata;
    if (m.measurements.size() + m.devices.size() + m.phasors.size() > lim.maxRows) std::abort();
    for (const meta::Measurement& x : m.measurements) {
        if (x.pointTag.size() > lim.maxFieldBytes || x.description.size() > lim.maxFieldBytes) std::abort();
        if (!x.signalId.isNull() && !m.bySignal(x.signalId)) std::abort();
        if (!x.id.empty() && !m.byIdKey(x.id)) std::abort();
    }
    for (const meta::Device& d : m.devices)
        if (!d.acronym.empty() && !m.device(d.acronym)) std::abort();
    (void)m.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static constexpr TextEncoding encodings[] = {TextEncoding::Unknown, TextEncoding::Utf16LE, TextEncoding::Utf16BE,
                                                 TextEncoding::Utf8};
    const TextEncoding enc = encodings[data[0] & 3];
    const std::span<const uint8_t> payload(data + 1, size - 1);
    meta::MetadataLimits lim;
    lim.maxInflatedBytes = 1 << 20;
    lim.maxRows = 200;
    lim.maxFieldBytes = 64;

    const meta::MetadataResult plain = meta::parseMetadata(payload, enc, lim);
    check(plain, lim);
    if (isGzip(payload)) return 0;
    const meta::MetadataResult gz = meta::parseMetadata(gzipOf(payload), enc, lim);
    check(gz, lim);
    if (plain.note != gz.note || !plain.metadata != !gz.metadata) std::abort();
    if (plain.metadata && (plain.metadata->measurements.size() != gz.metadata->measurements.size() ||
                           plain.metadata->devices.size() != gz.metadata->devices.size() ||
                           plain.metadata->encoding != gz.metadata->encoding))
        std::abort();
    return 0;
}
