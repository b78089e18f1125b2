#include "session/state_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "temp_dir.hpp"

namespace kestrova::session {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const StateKey kA{"10.0.0.1:7165", "10.0.0.2:50000", ""};
const StateKey kB{"10.0.0.1:7165", "10.0.0.2:50001", ""};

StateRecord record(std::size_t n, uint8_t seed = 1) {
    StateRecord r{TextEncoding::Utf16LE, 2, {}};
    for (std::size_t i = 0; i < n; ++i) r.payload.push_back(static_cast<uint8_t>(seed + i * 7));
    return r;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
int modeOf(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}
bool anyTemporary(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".tmp-", 0) == 0) return true;
    return false;
}

TEST(StateStore, WritesAtomicallyWithOwnerAndGroupModesAndReadsBack) {
    TempDir t;
    const std::string dir = t / "state";
    const mode_t old = ::umask(077);  // the modes hold whatever the umask
    StateStore s(dir, 1 << 20);
    ::umask(old);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(modeOf(dir), 0750);

    const StateRecord rec = record(1000);
    ASSERT_TRUE(s.save(kA, StateKind::SignalCache, rec)) << s.error();
    const std::string file = dir + "/" + StateStore::fileName(kA, StateKind::SignalCache);
    EXPECT_EQ(modeOf(file), 0640);
    EXPECT_FALSE(anyTemporary(dir));
    EXPECT_EQ(StateStore::fileName(kA, StateKind::SignalCache).size(), 64u + 6u);

    // Found from either direction's naming of the ends, and not as the other kind.
    auto got = s.load(StateKey{kA.subscriber, kA.publisher, ""}, StateKind::SignalCache);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, rec.payload);
    EXPECT_EQ(got->encoding, TextEncoding::Utf16LE);
    EXPECT_EQ(got->version, 2);
    EXPECT_FALSE(s.load(kA, StateKind::Metadata));
    EXPECT_FALSE(s.load(kB, StateKind::SignalCache));

    // Replaced by the newer one; the name is stable across stores (a restart).
    ASSERT_TRUE(s.save(kA, StateKind::SignalCache, record(10, 9)));
    StateStore again(dir, 1 << 20);
    got = again.load(kA, StateKind::SignalCache);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, record(10, 9).payload);
}

TEST(StateStore, RecordOverItsCapIsNotWritten) {
    TempDir t;
    StateStore s(t.path(), 400);  // one file at most 200 bytes
    EXPECT_TRUE(s.save(kA, StateKind::Metadata, record(50)));
    EXPECT_FALSE(s.save(kA, StateKind::Metadata, record(300)));
    EXPECT_NE(s.error().find("cap"), std::string::npos) << s.error();
    auto got = s.load(kA, StateKind::Metadata);
    ASSERT_TRUE(got) << "the older, smaller one stays";
    EXPECT_EQ(got->payload.size(), 50u);
    EXPECT_FALSE(anyTemporary(t.path()));
}

TEST(StateStore, OldestFilesGoWhenTheDirectoryPassesItsBound) {
    TempDir t;
    const StateKey c{"10.0.0.1:7165", "10.0.0.2:50002", ""};
    const std::size_t fileSize = [&] {
        TempDir probe;
        StateStore p(probe.path(), 1 << 20);
        p.save(kA, StateKind::Metadata, record(100));
        return static_cast<std::size_t>(fs::file_size(probe / StateStore::fileName(kA, StateKind::Metadata)));
    }();
    StateStore s(t.path(), fileSize * 5 / 2);  // two files fit, three do not
    ASSERT_TRUE(s.save(kA, StateKind::Metadata, record(100)));
    ASSERT_TRUE(s.save(kB, StateKind::Metadata, record(100)));
    // Make the ages certain whatever the clock's resolution.
    const struct timespec older[2] = {{1000, 0}, {1000, 0}}, newer[2] = {{2000, 0}, {2000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (t / StateStore::fileName(kA, StateKind::Metadata)).c_str(), older, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (t / StateStore::fileName(kB, StateKind::Metadata)).c_str(), newer, 0), 0);
    writeAll(t / "notes.txt", std::string(fileSize * 3, 'x'));  // not ours: neither counted nor removed
    ASSERT_TRUE(s.save(c, StateKind::Metadata, record(100)));
    EXPECT_FALSE(fs::exists(t / StateStore::fileName(kA, StateKind::Metadata)));
    EXPECT_TRUE(fs::exists(t / StateStore::fileName(kB, StateKind::Metadata)));
    EXPECT_TRUE(fs::exists(t / StateStore::fileName(c, StateKind::Metadata)));
    EXPECT_TRUE(fs::exists(t / "notes.txt"));
}

TEST(StateStore, DamagedOrForeignFilesAreIgnoredAndRemoved) {
    struct Case {
        const char* what;
        std::function<void(const std::string& file, const std::string& dir)> spoil;
    };
    const std::string fileA = StateStore::fileName(kA, StateKind::SignalCache);
    const Case cases[] = {
        {"cut short", [](const std::string& f, const std::string&) { fs::resize_file(f, fs::file_size(f) - 3); }},
        {"one payload byte flipped",
         [](const std::string& f, const std::string&) {
             std::string b = readAll(f);
             b.back() ^= 1;
             writeAll(f, b);
         }},
        {"longer than it says", [](const std::string& f, const std::string&) { writeAll(f, readAll(f) + "x"); }},
        {"another format", [](const std::string& f, const std::string&) { writeAll(f, "KVSS\x09garbage"); }},
        {"empty", [](const std::string& f, const std::string&) { writeAll(f, ""); }},
        {"another session's file",
         [&](const std::string& f, const std::string& dir) {
             StateStore other(dir, 1 << 20);
             other.save(kB, StateKind::SignalCache, record(64));
             fs::rename(dir + "/" + StateStore::fileName(kB, StateKind::SignalCache), f);
         }},
        {"the metadata of the same session",
         [&](const std::string& f, const std::string& dir) {
             StateStore other(dir, 1 << 20);
             other.save(kA, StateKind::Metadata, record(64));
             fs::rename(dir + "/" + StateStore::fileName(kA, StateKind::Metadata), f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        StateStore s(t.path(), 1 << 20);
        ASSERT_TRUE(s.save(kA, StateKind::SignalCache, record(64)));
        c.spoil(t / fileA, t.path());
        EXPECT_FALSE(s.load(kA, StateKind::SignalCache));
        EXPECT_FALSE(fs::exists(fs::symlink_status(t / fileA)));
    }
}

TEST(StateStore, SymbolicLinkAtAFileNameIsNeverFollowed) {
    TempDir t;
    const std::string dir = t / "state", elsewhere = t / "elsewhere";
    const std::string fileName = StateStore::fileName(kA, StateKind::Metadata);
    // What the link points to is a whole record of this very session: only not
    // following the link keeps it out.
    {
        StateStore other(elsewhere, 1 << 20);
        ASSERT_TRUE(other.save(kA, StateKind::Metadata, record(64, 3)));
    }
    const std::string target = elsewhere + "/" + fileName;
    const std::string before = readAll(target);
    StateStore s(dir, 1 << 20);
    const std::string name = dir + "/" + fileName;

    // Read: the link goes, what it points to stays.
    fs::create_symlink(target, name);
    EXPECT_FALSE(s.load(kA, StateKind::Metadata));
    EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
    EXPECT_EQ(readAll(target), before);

    // Write: the link is replaced by the file, not written through.
    fs::create_symlink(target, name);
    ASSERT_TRUE(s.save(kA, StateKind::Metadata, record(64, 5)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
    EXPECT_EQ(readAll(target), before);
    auto got = s.load(kA, StateKind::Metadata);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, record(64, 5).payload);
}

TEST(StateStore, TemporaryFilesLeftByAStoppedWriterAreRemoved) {
    TempDir t;
    writeAll(t / ".tmp-0123-99-1", "half a record");
    StateStore s(t.path(), 1 << 20);
    EXPECT_FALSE(anyTemporary(t.path()));
}

TEST(StateStore, DirectoryThatCannotBeMadeLeavesEveryCallHarmless) {
    TempDir t;
    StateStore s(t / "missing/state", 1 << 20);
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.error().empty());
    EXPECT_FALSE(s.save(kA, StateKind::Metadata, record(10)));
    EXPECT_FALSE(s.load(kA, StateKind::Metadata));
}

}  // namespace
}  // namespace kestrova::session
