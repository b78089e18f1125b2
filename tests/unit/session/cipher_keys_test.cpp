// The cipher keys of UpdateCipherKeys: read exactly, kept on the session in memory
// only, never in its facts or the state directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "conn/session.hpp"
#include "session/session_reader.hpp"
#include "temp_dir.hpp"
#include "wire.hpp"

namespace kestrova::session {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr uint8_t kCipherKeys = 0x85, kSubscribe = 0x02;

// Blobs of the given lengths (bytes i + fill), after the active index.
Bytes keysPayload(uint8_t active, std::vector<uint32_t> lengths, uint8_t fill = 0x40) {
    Bytes b{active};
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        put32(b, lengths[k]);
        for (uint32_t i = 0; i < lengths[k] && i < 64; ++i) b.push_back(static_cast<uint8_t>(fill + 16 * k + i));
    }
    return b;
}
const std::vector<uint32_t> kGood = {32, 16, 32, 16};

TEST(CipherKeys, ReadExactlyOrNotAtAll) {
    const CipherKeysResult r = parseCipherKeys(keysPayload(1, kGood));
    ASSERT_TRUE(r.keys) << r.note;
    EXPECT_EQ(r.keys->active, 1);
    EXPECT_EQ(r.keys->sets[0].key[0], 0x40);
    EXPECT_EQ(r.keys->sets[0].key[31], 0x40 + 31);
    EXPECT_EQ(r.keys->sets[0].iv[0], 0x50);
    EXPECT_EQ(r.keys->sets[1].key[0], 0x60);
    EXPECT_EQ(r.keys->sets[1].iv[15], 0x70 + 15);

    struct Case {
        const char* what;
        Bytes payload;
        const char* note;
    };
    Bytes trailing = keysPayload(0, kGood);
    trailing.push_back(0);
    const std::vector<Case> bad = {
        {"empty", {}, "cipher keys truncated"},
        {"active index 2", keysPayload(2, kGood), "cipher keys unreadable: active key index 2"},
        {"a 128-bit even key", keysPayload(0, {16, 16, 32, 16}), "cipher keys unreadable: even key of 16 bytes, not 32"},
        {"a 32-byte odd IV", keysPayload(0, {32, 16, 32, 32}), "cipher keys unreadable: odd IV of 32 bytes, not 16"},
        {"a length past the end", keysPayload(0, {32, 16, 0xFFFFFFFF}), "cipher keys unreadable: odd key of 4294967295 bytes, not 32"},
        {"no odd set", keysPayload(0, {32, 16}), "cipher keys truncated"},
        {"a byte after the keys", trailing, "cipher keys unreadable: 1 bytes after the keys"},
    };
    for (const Case& c : bad) {
        const CipherKeysResult b = parseCipherKeys(c.payload);
        EXPECT_FALSE(b.keys) << c.what;
        EXPECT_EQ(b.note, c.note) << c.what;
    }
    // Cut anywhere: never read, never past the end.
    const Bytes whole = keysPayload(0, kGood);
    for (std::size_t n = 0; n < whole.size(); ++n) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        const CipherKeysResult b = parseCipherKeys(cut);
        EXPECT_FALSE(b.keys) << n;
        EXPECT_EQ(b.note, "cipher keys truncated") << n;
    }
}

bool holds(const std::string& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(CipherKeys, KeptOnTheSessionNeverInItsFactsOrTheStateDirectory) {
    TempDir t;
    SessionReader r(SessionOptions{.stateDir = t.path()});
    const Link l = link(10, "10.0.0.1:7165", "10.0.0.2:50000");
    const Bytes payload = keysPayload(0, kGood, 0xA0);
    const Bytes evenKey(payload.begin() + 5, payload.begin() + 5 + 32);
    // The state directory holds what it keeps of a session: its metadata and cache.
    r.handle(response(l.pub, 0x80, 0x01, twoSignalMetadata(TextEncoding::Utf8)));
    r.handle(response(l.pub, 0x83, kSubscribe, twoSignalCache(0, 1, TextEncoding::Utf8)));
    r.handle(response(l.pub, kCipherKeys, kSubscribe, payload));
    auto s = r.sessionOf(*l.pub);
    ASSERT_TRUE(s);
    conn::SessionFacts f = s->facts();
    EXPECT_TRUE(f.cipherKeysSeen);
    EXPECT_TRUE(s->cipherKeysSeen());
    EXPECT_EQ(f.cipherKeyUpdates, 1);
    EXPECT_EQ(f.cipherKeysNote, "");
    for (const std::string* text : {&f.publisher, &f.subscriber, &f.vlan, &f.subscribeAnswer, &f.metadataFilter,
                                    &f.metadataNote, &f.cacheNote, &f.cipherKeysNote})
        EXPECT_FALSE(holds(*text, evenKey));
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(t.path())) {
        if (!e.is_regular_file()) continue;
        ++files;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(holds(bytes, evenKey)) << e.path();
    }
    EXPECT_EQ(files, 2);

    // Newer keys that cannot be read replace them: noted, counted, keys gone.
    const int64_t unreadable = r.counts().unreadable.load();
    r.handle(response(l.pub, kCipherKeys, kSubscribe, keysPayload(0, {32, 16, 32})));
    f = s->facts();
    EXPECT_EQ(f.cipherKeyUpdates, 2);
    EXPECT_EQ(f.cipherKeysNote, "cipher keys truncated");
    EXPECT_EQ(r.counts().unreadable.load(), unreadable + 1);
    EXPECT_TRUE(s->cipherKeysSeen());
}

}  // namespace
}  // namespace kestrova::session
