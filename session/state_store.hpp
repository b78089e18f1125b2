// The state directory: the newest metadata payload and signal index cache payload of
// each session, kept as received so a monitor restarted in the middle of a session
// names its signals at once instead of waiting for the publisher's next cache.
//
// One file per session and kind, named by the SHA-256 of the session key (a stable
// hash: the same connection finds its files after a restart). Each file is a small
// header (magic, format version, kind, encoding and protocol version known, the
// endpoints and VLAN ids of the session, the payload's length and digest) and the
// payload bytes the parsers read.
//
// Files are written atomically (a temporary file created exclusively, never through a
// symbolic link, written, synced, renamed over the old one, the directory synced),
// readable by owner and group only. A file over its cap is not written; when the
// directory's files together pass their bound the oldest go. A file that is damaged,
// foreign (another session's, another format) or not a regular file is ignored and
// removed. Nothing here throws; failures are returned and the caller goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sttp/session.hpp"

namespace kestrova::session {

// A session's identity as the store names and checks it.
struct StateKey {
    std::string publisher, subscriber;  // "ip:port", as the publisher's direction names them
    std::string vlan;
    // The same text whichever endpoint is given as which: the files of a connection
    // are found from either direction.
    std::string text() const;
};

enum class StateKind : uint8_t { Metadata = 1, SignalCache = 2 };

struct StateRecord {
    TextEncoding encoding = TextEncoding::Unknown;
    int version = 0;  // protocol version known when it was written; 0: unknown
    std::vector<uint8_t> payload;
};

class StateStore {
public:
    // `dir` is made (0750) when missing. `totalBytes`: what all files together may
    // hold; one file may hold at most half of it.
    StateStore(std::string dir, std::size_t totalBytes);
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // Whether the directory could be opened; without it every call does nothing.
    bool ok() const { return dirFd_ >= 0; }
    // The reason it could not, or the newest write failure; empty when none.
    const std::string& error() const { return error_; }

    // Writes (replaces) the record of this session and kind. False, with error()
    // set, when it was not written: too large, or the file system refused.
    bool save(const StateKey& key, StateKind kind, TextEncoding enc, int version, std::span<const uint8_t> payload);
    bool save(const StateKey& key, StateKind kind, const StateRecord& rec) {
        return save(key, kind, rec.encoding, rec.version, rec.payload);
    }
    // The record, when a whole one of this very session is there; a damaged or
    // foreign file is removed.
    std::optional<StateRecord> load(const StateKey& key, StateKind kind);

    // The file name a session's record of this kind has (tests).
    static std::string fileName(const StateKey& key, StateKind kind);
    std::size_t fileCap() const { return totalBytes_ / 2; }

private:
    // Removes the oldest files until all fit, never `keep` (the one just written).
    void trim(const std::string& keep);
    void removeTemporaries();

    std::string dir_;
    std::size_t totalBytes_;
    int dirFd_ = -1;
    uint64_t tmpCounter_ = 0;
    std::string error_;
};

}  // namespace kestrova::session
