// The signal index cache read in each form (version 1 and 2, plain and GZip, the
// version told from the bytes, sources in each encoding) and refused with its note
// when cut short, oversized or inconsistent.
#include "sttp/signal_cache.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session_bytes.hpp"

namespace kestrova {
namespace {

using test::Bytes;
using test::gzipOf;
using test::guidOf;

struct WireEntry {
    int32_t runtimeId;
    Guid signalId;
    std::string source;
    uint64_t point;
};

const Guid Subscriber = guidOf("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const Guid Rfc = guidOf("01234567-89ab-cdef-0123-456789abcdef");

std::vector<WireEntry> sampleEntries() {
    return {
        {1, Rfc, "PPA", 12},
        {7, Rfc.swapped(), "SHELBY", 0xFFFFFFFFFFFFFFFFULL},
        {-3, guidOf("ffffffff-0000-1111-2222-333333333333"), "", 4},
    };
}

// The image: its length (counting itself) filled in at the end. `unauthorized`
// absent: the image stops after the entries.
std::vector<uint8_t> image(const std::vector<WireEntry>& entries, TextEncoding enc = TextEncoding::Utf8,
                           std::optional<int> unauthorized = 2, std::optional<int32_t> count = std::nullopt) {
    Bytes b;
    b.be32(0).guid(Subscriber).be32(static_cast<uint32_t>(count.value_or(static_cast<int32_t>(entries.size()))));
    for (const auto& e : entries) {
        const auto src = Bytes::encode(e.source, enc);
        b.be32(static_cast<uint32_t>(e.runtimeId)).guid(e.signalId).be32(static_cast<uint32_t>(src.size())).raw(src);
        b.be64(e.point);
    }
    if (unauthorized) {
        b.be32(static_cast<uint32_t>(*unauthorized));
        for (int i = 0; i < *unauthorized; ++i) b.guid(guidOf("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"));
    }
    const auto n = static_cast<uint32_t>(b.v.size());
    for (int i = 0; i < 4; ++i) b.v[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return b.v;
}

std::vector<uint8_t> withSlot(uint8_t slot, const std::vector<uint8_t>& img) {
    Bytes b;
    b.u8(slot).raw(img);
    return b.v;
}

void expectSample(const SignalCacheResult& r) {
    ASSERT_TRUE(r.cache) << r.note;
    EXPECT_EQ(r.note, "");
    const SignalCache& c = *r.cache;
    EXPECT_EQ(c.subscriberId, Subscriber);
    ASSERT_EQ(c.entries.size(), 3u);
    EXPECT_EQ(c.entries[0].key(), "PPA:12");
    EXPECT_EQ(c.entries[1].key(), "SHELBY:18446744073709551615");
    EXPECT_EQ(c.entries[2].key(), ":4");
    // Signal IDs as read, whichever order the peer wrote them in.
    EXPECT_EQ(c.entries[0].signalId, Rfc);
    EXPECT_EQ(c.entries[1].signalId, Rfc.swapped());
    ASSERT_TRUE(c.find(-3));
    EXPECT_EQ(c.find(-3)->pointNumber, 4u);
    EXPECT_EQ(c.find(7)->source, "SHELBY");
    EXPECT_FALSE(c.find(2));
}

TEST(SignalCache, EachFormRead) {
    const auto img = image(sampleEntries());
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        int version;  // as the caller knows it
        int slot, readAs;
        bool compressed;
    };
    const std::vector<Case> cases = {
        {"v2 plain", withSlot(1, img), 2, 1, 2, false},
        {"v2 gzip", withSlot(0, gzipOf(img)), 2, 0, 2, true},
        {"v3 reads as v2", withSlot(1, img), 3, 1, 2, false},
        {"v1 plain", img, 1, 0, 1, false},
        {"v1 gzip", gzipOf(img), 1, 0, 1, true},
        {"unknown, v2 plain told", withSlot(1, img), 0, 1, 2, false},
        {"unknown, v2 slot 0 plain told", withSlot(0, img), 0, 0, 2, false},
        {"unknown, v2 gzip told", withSlot(1, gzipOf(img)), 0, 1, 2, true},
        {"unknown, v1 plain told", img, 0, 0, 1, false},
        {"unknown, v1 gzip told", gzipOf(img), 0, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = parseSignalIndexCache(c.payload, c.version, TextEncoding::Utf8);
        expectSample(r);
        if (!r.cache) continue;
        EXPECT_EQ(r.cache->slot, c.slot);
        EXPECT_EQ(r.cache->version, c.readAs);
        EXPECT_EQ(r.cache->compressed, c.compressed);
        EXPECT_EQ(r.cache->unauthorized, 2u);
        EXPECT_EQ(r.cache->encoding, TextEncoding::Utf8);
    }
}

TEST(SignalCache, SourceEncodingGivenOrSniffed) {
    struct Case {
        TextEncoding wire, told, found;
    };
    const std::vector<Case> cases = {
        {TextEncoding::Utf16LE, TextEncoding::Unknown, TextEncoding::Utf16LE},
        {TextEncoding::Utf8, TextEncoding::Unknown, TextEncoding::Utf8},
        {TextEncoding::Utf16LE, TextEncoding::Utf16LE, TextEncoding::Utf16LE},
        {TextEncoding::Utf16BE, TextEncoding::Utf16BE, TextEncoding::Utf16BE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(encodingName(c.wire)) + " told " + std::string(encodingName(c.told)));
        const auto r = parseSignalIndexCache(withSlot(0, image(sampleEntries(), c.wire)), 2, c.told);
        expectSample(r);
        if (r.cache) {
            EXPECT_EQ(r.cache->encoding, c.found);
        }
    }
    // No source to tell it from: the encoding stays unknown.
    const auto none = parseSignalIndexCache(withSlot(0, image({{5, Rfc, "", 1}})), 2, TextEncoding::Unknown);
    ASSERT_TRUE(none.cache);
    EXPECT_EQ(none.cache->encoding, TextEncoding::Unknown);
}

TEST(SignalCache, UnauthorizedTailOptional) {
    for (std::optional<int> tail : {std::optional<int>{}, std::optional<int>{0}, std::optional<int>{3}}) {
        const auto r = parseSignalIndexCache(withSlot(0, image(sampleEntries(), TextEncoding::Utf8, tail)), 2,
                                             TextEncoding::Utf8);
        expectSample(r);
        if (r.cache) {
            EXPECT_EQ(r.cache->unauthorized, static_cast<std::size_t>(tail.value_or(0)));
        }
    }
}

TEST(SignalCache, TruncatedAtEveryByteRefused) {
    const auto full = withSlot(1, image(sampleEntries()));
    ASSERT_TRUE(parseSignalIndexCache(full, 2, TextEncoding::Utf8).cache);
    for (std::size_t n = 0; n < full.size(); ++n) {
        const std::span<const uint8_t> cut(full.data(), n);
        const auto r = parseSignalIndexCache(cut, 2, TextEncoding::Utf8);
        EXPECT_FALSE(r.cache) << n;
        EXPECT_EQ(r.note, "signal index cache truncated") << n;
        // Read without the version, a cut payload is refused as well, whichever form
        // it is taken for.
        const auto unknown = parseSignalIndexCache(cut, 0, TextEncoding::Unknown);
        EXPECT_FALSE(unknown.cache) << n;
        EXPECT_EQ(unknown.note.rfind("signal index cache", 0), 0u) << n << ": " << unknown.note;
    }
    const auto gz = withSlot(0, gzipOf(image(sampleEntries())));
    for (std::size_t n = 1; n < gz.size(); ++n) {
        const auto r = parseSignalIndexCache(std::span<const uint8_t>(gz.data(), n), 2, TextEncoding::Utf8);
        EXPECT_FALSE(r.cache) << n;
        EXPECT_EQ(r.note.rfind("signal index cache", 0), 0u) << n << ": " << r.note;
    }
}

TEST(SignalCache, RefusedWithItsNote) {
    const SignalCacheLimits small{.maxEntries = 2, .maxSourceBytes = 4, .maxImageBytes = 4096};
    auto setLength = [](std::vector<uint8_t> img, uint32_t n) {
        for (int i = 0; i < 4; ++i) img[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
        return img;
    };
    const auto good = image(sampleEntries());
    // The image claims fewer bytes than its entries take.
    auto shortClaim = setLength(good, 40);
    // A negative source length.
    auto negSource = image({{1, Rfc, "PPA", 12}}, TextEncoding::Utf8, std::nullopt);
    for (int i = 0; i < 4; ++i) negSource[44 + i] = 0xFF;
    struct Case {
        const char* what;
        std::vector<uint8_t> img;
        SignalCacheLimits limits;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"more entries than allowed", image({{1, Rfc, "A", 1}, {2, Rfc, "B", 2}, {3, Rfc, "C", 3}}), small,
         "signal index cache has more than 2 entries"},
        {"a count far beyond the bytes", image({{1, Rfc, "A", 1}}, TextEncoding::Utf8, std::nullopt, 0x7FFFFFFF), {},
         "signal index cache has more than 1000000 entries"},
        {"a count beyond the bytes within the cap", image({{1, Rfc, "A", 1}}, TextEncoding::Utf8, std::nullopt, 900000),
         {}, "signal index cache truncated"},
        {"a negative count", image({}, TextEncoding::Utf8, std::nullopt, -1), {},
         "signal index cache has a negative entry count"},
        {"a source too long", image({{1, Rfc, "SHELBY", 1}}), small, "signal index cache source longer than 4 bytes"},
        {"a negative source length", negSource, {}, "signal index cache corrupt"},
        {"an image too large", good, {.maxImageBytes = 64}, "signal index cache larger than 64 bytes"},
        {"a length below the header", setLength(good, 23), {}, "signal index cache corrupt"},
        {"a negative length", setLength(good, 0x80000000), {}, "signal index cache corrupt"},
        {"a length past the bytes", setLength(good, static_cast<uint32_t>(good.size() + 1)), {},
         "signal index cache truncated"},
        {"a length short of the entries", shortClaim, {}, "signal index cache corrupt"},
        {"a negative unauthorized count", image({}, TextEncoding::Utf8, -1), {}, "signal index cache corrupt"},
        {"an unauthorized count past the bytes",
         setLength(Bytes().raw(image({}, TextEncoding::Utf8, std::nullopt)).be32(5).v, 28), {},
         "signal index cache truncated"},
        {"three stray bytes after the entries",
         setLength(Bytes().raw(image({}, TextEncoding::Utf8, std::nullopt)).u8(0).u8(0).u8(0).v, 27), {},
         "signal index cache truncated"},
        {"gzip corrupt", Bytes().u8(0x1F).u8(0x8B).u8(0x08).be32(0xDEADBEEF).be32(0).be32(0).v, {},
         "signal index cache corrupt"},
    };
    for (const auto& c : cases) {
        const auto r = parseSignalIndexCache(withSlot(0, c.img), 2, TextEncoding::Utf8, c.limits);
        EXPECT_FALSE(r.cache) << c.what;
        EXPECT_EQ(r.note, c.note) << c.what;
    }
    EXPECT_EQ(parseSignalIndexCache(withSlot(2, good), 2, TextEncoding::Utf8).note,
              "signal index cache slot 2 is neither 0 nor 1");
}

TEST(SignalCache, ClaimShorterThanTheBytesEndsTheImage) {
    // Bytes after the claimed image are not read.
    auto img = image(sampleEntries());
    img.insert(img.end(), {0xFF, 0xFF, 0xFF});
    const auto r = parseSignalIndexCache(withSlot(0, img), 2, TextEncoding::Utf8);
    expectSample(r);
}

TEST(SignalCache, GzipBombStopsAtTheCap) {
    // 8 MiB of zeros compress to a few KiB: the cap ends the inflation.
    const auto bomb = gzipOf(std::vector<uint8_t>(8u << 20, 0));
    ASSERT_LT(bomb.size(), 64u * 1024);
    const auto r = parseSignalIndexCache(withSlot(0, bomb), 2, TextEncoding::Utf8, {.maxImageBytes = 1u << 20});
    EXPECT_FALSE(r.cache);
    EXPECT_EQ(r.note, "signal index cache larger than 1048576 bytes");
}

TEST(SignalCache, RepeatedRuntimeIdFirstWins) {
    const auto r = parseSignalIndexCache(withSlot(0, image({{4, Rfc, "A", 1}, {4, Rfc, "B", 2}})), 2, TextEncoding::Utf8);
    ASSERT_TRUE(r.cache);
    EXPECT_EQ(r.cache->entries.size(), 2u);
    EXPECT_EQ(r.cache->find(4)->source, "A");
}

}  // namespace
}  // namespace kestrova
