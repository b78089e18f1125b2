#include "session/state_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrova::session {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'V', 'S', 'S'};
constexpr uint8_t kFormat = 1;
constexpr std::size_t kDigest = 32;
constexpr std::size_t kMaxField = 255;  // an endpoint or VLAN text in the header
constexpr const char* kTmpPrefix = ".tmp-";

std::string sysError(const char* what, const std::string& name) {
    return std::string(what) + " " + name + ": " + std::strerror(errno);
}

std::string suffix(StateKind kind) { return kind == StateKind::Metadata ? ".meta" : ".cache"; }

// Ours: 64 hex digits and one of the two suffixes.
bool isStateName(const char* name) {
    const std::size_t n = std::strlen(name);
    std::size_t hex = 0;
    while (hex < n && std::isxdigit(static_cast<unsigned char>(name[hex]))) ++hex;
    if (hex != 64) return false;
    const std::string_view rest(name + hex, n - hex);
    return rest == ".meta" || rest == ".cache";
}

bool sha256(std::initializer_list<std::span<const uint8_t>> parts, uint8_t out[kDigest]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (auto p : parts)
        if (ok && !p.empty()) ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    unsigned int len = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == kDigest;
    EVP_MD_CTX_free(ctx);
    return ok;
}

void putField(std::vector<uint8_t>& out, const std::string& s) {
    const std::size_t n = std::min(s.size(), kMaxField);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// The header up to (not including) the digest.
std::vector<uint8_t> header(const StateKey& key, StateKind kind, TextEncoding enc, int version, std::size_t size) {
    std::vector<uint8_t> h(kMagic, kMagic + 4);
    h.push_back(kFormat);
    h.push_back(static_cast<uint8_t>(kind));
    h.push_back(static_cast<uint8_t>(enc));
    h.push_back(static_cast<uint8_t>(std::clamp(version, 0, 255)));
    putField(h, key.publisher);
    putField(h, key.subscriber);
    putField(h, key.vlan);
    const uint64_t n = size;
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<uint8_t>(n >> (8 * i)));
    return h;
}

bool writeAll(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

std::string StateKey::text() const {
    const bool inOrder = publisher <= subscriber;
    const std::string& a = inOrder ? publisher : subscriber;
    const std::string& b = inOrder ? subscriber : publisher;
    return a + "|" + b + "|" + vlan;
}

std::string StateStore::fileName(const StateKey& key, StateKind kind) {
    const std::string t = key.text();
    uint8_t d[kDigest];
    if (!sha256({std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size())}, d)) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string name;
    for (uint8_t b : d) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return name + suffix(kind);
}

StateStore::StateStore(std::string dir, std::size_t totalBytes) : dir_(std::move(dir)), totalBytes_(totalBytes) {
    if (dir_.empty()) return;
    if (::mkdir(dir_.c_str(), 0750) == 0) {
        // The mode asked for, whatever the process's umask left of it.
        (void)::chmod(dir_.c_str(), 0750);
    } else if (errno != EEXIST) {
        error_ = sysError("cannot make state directory", dir_);
        return;
    }
    dirFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
        error_ = sysError("cannot open state directory", dir_);
        return;
    }
    // Temporary files a process that stopped mid-write left behind.
    removeTemporaries();
}

StateStore::~StateStore() {
    if (dirFd_ >= 0) ::close(dirFd_);
}

bool StateStore::save(const StateKey& key, StateKind kind, TextEncoding enc, int version,
                      std::span<const uint8_t> payload) {
    if (dirFd_ < 0) return false;
    const std::string name = fileName(key, kind);
    if (name.empty()) {
        error_ = "cannot hash the session key";
        return false;
    }
    const std::vector<uint8_t> head = header(key, kind, enc, version, payload.size());
    uint8_t digest[kDigest];
    if (!sha256({head, payload}, digest)) {
        error_ = "cannot hash the state record";
        return false;
    }
    const std::size_t total = head.size() + kDigest + payload.size();
    if (total > fileCap()) {
        error_ = "state record " + name + " of " + std::to_string(total) + " bytes passes the cap of " +
                 std::to_string(fileCap());
        return false;
    }

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = std::string(kTmpPrefix) + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++tmpCounter_);
        fd = ::openat(dirFd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error_ = sysError("cannot create", dir_ + "/" + tmp);
        return false;
    }
    // Exactly owner and group, whatever the umask took away or left.
    bool ok = ::fchmod(fd, 0640) == 0 && writeAll(fd, head.data(), head.size()) && writeAll(fd, digest, kDigest) &&
              writeAll(fd, payload.data(), payload.size()) && ::fsync(fd) == 0;
    if (!ok) error_ = sysError("cannot write", dir_ + "/" + tmp);
    if (::close(fd) != 0 && ok) {
        ok = false;
        error_ = sysError("cannot write", dir_ + "/" + tmp);
    }
    // rename replaces whatever is at the name, a symbolic link included, and never
    // writes through it.
    if (ok && ::renameat(dirFd_, tmp.c_str(), dirFd_, name.c_str()) != 0) {
        ok = false;
        error_ = sysError("cannot rename into", dir_ + "/" + name);
    }
    if (!ok) {
        (void)::unlinkat(dirFd_, tmp.c_str(), 0);
        return false;
    }
    (void)::fsync(dirFd_);
    trim(name);
    return true;
}

std::optional<StateRecord> StateStore::load(const StateKey& key, StateKind kind) {
    if (dirFd_ < 0) return std::nullopt;
    const std::string name = fileName(key, kind);
    if (name.empty()) return std::nullopt;
    auto discard = [&]() -> std::optional<StateRecord> {
        (void)::unlinkat(dirFd_, name.c_str(), 0);
        return std::nullopt;
    };
    const int fd = ::openat(dirFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A symbolic link (ELOOP) or anything else planted at the name goes.
        if (errno == ELOOP) return discard();
        return std::nullopt;
    }
    struct stat st{};
    std::vector<uint8_t> buf;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) <= fileCap();
    if (ok) {
        buf.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < buf.size()) {
            const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        ok = got == buf.size();
    }
    ::close(fd);
    if (!ok) return discard();

    // magic, format, kind, encoding, version, three fields, payload length, digest.
    std::size_t pos = 0;
    auto need = [&](std::size_t n) { return buf.size() - pos >= n; };
    if (!need(8) || std::memcmp(buf.data(), kMagic, 4) != 0 || buf[4] != kFormat ||
        buf[5] != static_cast<uint8_t>(kind) || buf[6] > static_cast<uint8_t>(TextEncoding::Utf8))
        return discard();
    StateRecord rec;
    rec.encoding = static_cast<TextEncoding>(buf[6]);
    rec.version = buf[7];
    pos = 8;
    std::string fields[3];
    for (std::string& f : fields) {
        if (!need(1)) return discard();
        const std::size_t n = buf[pos++];
        if (!need(n)) return discard();
        f.assign(reinterpret_cast<const char*>(buf.data() + pos), n);
        pos += n;
    }
    if (!need(8)) return discard();
    uint64_t len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | buf[pos++];
    const std::size_t headEnd = pos;
    if (!need(kDigest) || buf.size() - pos - kDigest != len) return discard();
    // Another session's file (a copy, or a name it shares by chance) is not this one's.
    const StateKey stored{fields[0], fields[1], fields[2]};
    if (stored.text() != key.text()) return discard();
    uint8_t digest[kDigest];
    const std::span<const uint8_t> all(buf);
    if (!sha256({all.first(headEnd), all.subspan(headEnd + kDigest)}, digest) ||
        std::memcmp(digest, buf.data() + headEnd, kDigest) != 0)
        return discard();
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(headEnd + kDigest));
    rec.payload = std::move(buf);
    return rec;
}

namespace {
// Calls f(name) for every entry of the directory.
template <class F>
void eachEntry(int dirFd, F&& f) {
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (const dirent* e = ::readdir(d)) f(e->d_name);
    ::closedir(d);
}
}  // namespace

void StateStore::removeTemporaries() {
    std::vector<std::string> stale;
    eachEntry(dirFd_, [&](const char* name) {
        if (std::strncmp(name, kTmpPrefix, std::strlen(kTmpPrefix)) == 0) stale.emplace_back(name);
    });
    for (const std::string& n : stale) (void)::unlinkat(dirFd_, n.c_str(), 0);
}

void StateStore::trim(const std::string& keep) {
    struct File {
        int64_t mtimeNs;
        std::string name;
        std::size_t size;
    };
    std::vector<File> files;
    std::size_t total = 0;
    eachEntry(dirFd_, [&](const char* name) {
        if (!isStateName(name) || keep == name) return;
        struct stat st{};
        if (::fstatat(dirFd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        const auto size = static_cast<std::size_t>(st.st_size);
        files.push_back({int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, name, size});
        total += size;
    });
    struct stat kept{};
    if (::fstatat(dirFd_, keep.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0) total += static_cast<std::size_t>(kept.st_size);
    if (total <= totalBytes_) return;
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.mtimeNs < b.mtimeNs; });
    for (const File& f : files) {
        if (total <= totalBytes_) break;
        if (::unlinkat(dirFd_, f.name.c_str(), 0) == 0) total -= f.size;
    }
}

}  // namespace kestrova::session
