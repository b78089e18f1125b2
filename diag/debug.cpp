#include "diag/debug.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/printf.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/timefmt.hpp"

namespace kestrova {

std::atomic<int64_t> dbgRingPackets{0};
std::atomic<int64_t> dbgWithPayload{0};
std::atomic<int64_t> dbgDuplicateRecords{0};
std::atomic<int64_t> dbgPayloadBytes{0};
std::atomic<int64_t> dbgStreamBytes{0};
std::atomic<int64_t> dbgFramesEmitted{0};
std::atomic<int64_t> dbgResyncDrops{0};
std::atomic<int64_t> dbgFramesFwd{0};
std::atomic<int64_t> dbgSttpMsgs{0};
std::atomic<int64_t> dbgDataPackets{0};
std::atomic<int64_t> dbgTsscPointsHeld{0};
std::atomic<int64_t> dbgSampledFrames{0};

namespace {
// Set once by initDebug before any reader starts; atomic only to keep the race
// detectors quiet in tests that switch the log on themselves.
std::atomic<bool> dbgEnabled{false};
int dbgFile = -1;
std::mutex dbgMu;

std::mutex dropMu;
std::function<bool(uint64_t&)> dropReader;  // guarded by dropMu
bool dropHaveLast = false;                   // guarded by dropMu
uint64_t dropLast = 0;                       // guarded by dropMu

// The path is fixed and world-writable /tmp is shared with other users, while we run
// as root: never follow a planted symlink, never truncate before checking that what
// we opened is our own plain file with a single name. The open descriptor goes to `fd`.
Error openLogSafely(const std::string& path, int& fd) {
    // O_NONBLOCK: a FIFO planted at the path would otherwise hold the open (and the
    // whole start-up) until someone reads it; it is rejected below as not regular.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
    // The message is made (errno read) before the descriptor is closed.
    auto refuse = [&fd](std::string why) {
        ::close(fd);
        fd = -1;
        return Error(std::move(why));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(fmt::format("stat {}: {}", path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return refuse(fmt::format("open {}: not a regular file", path));
    if (st.st_uid != ::geteuid()) return refuse(fmt::format("open {}: owned by another user", path));
    if (st.st_nlink != 1)
        return refuse(fmt::format("open {}: file has {} links", path, static_cast<unsigned long>(st.st_nlink)));
    // Plain blocking writes from here on.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (::ftruncate(fd, 0) != 0) return refuse(fmt::format("truncate {}: {}", path, std::strerror(errno)));
    return {};
}
}  // namespace

std::string dbgLogFile() {
    const char* p = std::getenv("KV_DEBUG_LOG");
    return (p != nullptr && *p != '\0') ? std::string(p) : std::string(dbgLogPath);
}

void initDebug() {
    const char* v = std::getenv("KV_DEBUG");
    if (v == nullptr || *v == '\0') return;
    initDebugAt(dbgLogFile());
}

void initDebugAt(const std::string& path) {
    int fd = -1;
    if (Error e = openLogSafely(path, fd)) {
        log::warn("KV_DEBUG set but could not open debug log: %v", e.str());
        return;
    }
    {
        std::lock_guard lk(dbgMu);
        if (dbgFile >= 0) ::close(dbgFile);
        dbgFile = fd;
    }
    dbgEnabled.store(true, std::memory_order_release);
    dbgLog("Kestrova debug logging started");
}

bool dbgIsEnabled() { return dbgEnabled.load(std::memory_order_acquire); }

void dbgLog(const char* format, ...) {
    if (!dbgIsEnabled()) return;
    std::lock_guard lk(dbgMu);
    char msg[2048];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    if (n < 0) return;
    std::string line = localClockMillis(nowUnixNanos());
    line += ' ';
    line.append(msg, static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1);
    line += '\n';
    ssize_t w = ::write(dbgFile, line.data(), line.size());
    (void)w;  // a failed write loses the line; nothing else to do
}

void dbgSampleFrame(std::span<const uint8_t> frame) {
    if (!dbgIsEnabled()) return;
    int64_t n = dbgSampledFrames.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > dbgMaxSampleFrames) return;
    static const char hex[] = "0123456789abcdef";
    std::string head;
    size_t k = frame.size() < 24 ? frame.size() : 24;
    head.reserve(k * 2);
    for (size_t i = 0; i < k; ++i) {
        head += hex[frame[i] >> 4];
        head += hex[frame[i] & 15];
    }
    dbgLog("sample frame len=%d head=%s", static_cast<int>(frame.size()), head.c_str());
}

std::string latencyDebugLine(const LatencySample& s) {
    if (!s.Valid) return fmt::sprintf("latency unavailable: %s", s.Note);
    return fmt::sprintf("latency=%.3fs n=%d meas=%s", nanosToSeconds(s.Latency), s.Count, utcClockMillis(s.MeasTime));
}

std::string dbgStatsLine() {
    int64_t ring = dbgRingPackets.load(), withPayload = dbgWithPayload.load(), payloadBytes = dbgPayloadBytes.load();
    uint64_t drops = dbgReadRingDrops();
    int64_t streamBytes = dbgStreamBytes.load(), framesEmitted = dbgFramesEmitted.load(),
            resync = dbgResyncDrops.load(), framesFwd = dbgFramesFwd.load(), sttpMsgs = dbgSttpMsgs.load(),
            dataPackets = dbgDataPackets.load();
    return fmt::format(
        "STATS ring={} withPayload={} payloadBytes={} ringDrops={} | streamBytes={} framesEmitted={} "
        "resyncDrops={} | framesFwd={} sttpMsgs={} dataPackets={}",
        ring, withPayload, payloadBytes, drops, streamBytes, framesEmitted, resync, framesFwd, sttpMsgs, dataPackets);
}

std::string dbgDuplicatesLine() {
    const int64_t dups = dbgDuplicateRecords.load();
    return dups == 0 ? std::string() : fmt::format("duplicateRecords={}", dups);
}

void dbgStats() {
    dbgLog("%s", dbgStatsLine().c_str());
    // A line of its own: parsers of the STATS line read a fixed set of fields.
    if (const std::string dups = dbgDuplicatesLine(); !dups.empty()) dbgLog("%s", dups.c_str());
}

void dbgStatsLoop(std::stop_token ctx) {
    if (!dbgIsEnabled()) return;
    std::mutex m;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::unique_lock lk(m);
    while (true) {
        // A periodic timer: ticks stay on the 2-second grid even if a line is slow.
        cv.wait_until(lk, ctx, next, [] { return false; });
        if (ctx.stop_requested()) break;
        dbgStats();
        next += std::chrono::seconds(2);
        auto now = std::chrono::steady_clock::now();
        while (next <= now) next += std::chrono::seconds(2);
    }
    dbgStats();
}

uint64_t dbgReadRingDrops() {
    std::lock_guard lk(dropMu);
    // The kernel's count only grows. A lookup that fails, or a reading below the one
    // before (it cannot happen, but a counter must never go backwards: increase()
    // would read it as a reset and report the whole count again), keeps the last one.
    uint64_t v = 0;
    if (dropReader && dropReader(v) && (!dropHaveLast || v > dropLast)) {
        dropLast = v;
        dropHaveLast = true;
    }
    return dropHaveLast ? dropLast : 0;
}

void dbgPublishDropReader(std::function<bool(uint64_t&)> reader) {
    std::lock_guard lk(dropMu);
    dropReader = std::move(reader);
}

void dbgUnpublishDropReader() {
    std::lock_guard lk(dropMu);
    uint64_t v = 0;
    if (dropReader && dropReader(v) && (!dropHaveLast || v > dropLast)) {
        dropLast = v;
        dropHaveLast = true;
    }
    dropReader = nullptr;
}

void dbgResetRingDrops() {
    std::lock_guard lk(dropMu);
    dropReader = nullptr;
    dropHaveLast = false;
    dropLast = 0;
}

}  // namespace kestrova
