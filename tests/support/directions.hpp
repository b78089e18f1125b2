// Connection directions for the tests of their readers (the connections view, the
// signals view, /metrics): a snapshot as the readers take it, a TLS one, a live
// direction in a table that counts as a real stream, and the text helpers the
// readers' tests match with.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "conn/connection.hpp"
#include "conn/snapshot.hpp"

namespace kestrova::test {

// An open direction from `publisher` to `subscriber`, every figure zero.
inline conn::DirectionSnapshot direction(std::string publisher = "10.0.0.1:7165",
                                         std::string subscriber = "10.0.0.2:40000") {
    conn::DirectionSnapshot d;
    d.publisher = std::move(publisher);
    d.subscriber = std::move(subscriber);
    return d;
}

// A TLS direction: `server` when it carried the ServerHello; a certificate valid
// until `notAfterUnix` when that is not 0.
inline conn::DirectionSnapshot tlsDirection(std::string publisher, std::string subscriber, bool server,
                                            std::string version, std::string serverName, int64_t notAfterUnix) {
    conn::DirectionSnapshot d = direction(std::move(publisher), std::move(subscriber));
    d.tls = true;
    d.tlsServer = server;
    d.tlsFacts.version = std::move(version);
    d.tlsFacts.serverName = std::move(serverName);
    if (notAfterUnix) {
        d.tlsFacts.certificate = true;
        d.tlsFacts.certificateSubject = "CN=pdc.example";
        d.tlsFacts.certificateNotAfterUnix = notAfterUnix;
    }
    return d;
}

// Data packets that span the time which shows a direction is a real stream: only such
// directions get per-connection series and hold their place in a full table.
inline void markRealStream(conn::Connection& c) {
    c.figures->noteDataPacket(1000000000, true);
    c.figures->noteDataPacket(1000000000 + conn::realStreamSpan, true);
}

// A live direction with its figures, as a framer makes one.
inline conn::Connection liveDirection(uint64_t id, std::string publisher, std::string subscriber = "10.0.0.2:40000") {
    conn::Connection c;
    c.id = id;
    c.publisher = std::move(publisher);
    c.subscriber = std::move(subscriber);
    return c;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Whether `text` has `line` as one of its whole lines.
inline bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : lines(text))
        if (l == line) return true;
    return false;
}

}  // namespace kestrova::test
