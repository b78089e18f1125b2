// A direction recognised as TLS: its bytes go to a handshake reader instead of the
// STTP framer, and what the reader learns is published on the direction's connection
// (shared with the reverse direction) for the connections view and the metrics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "conn/figures.hpp"
#include "core/types.hpp"
#include "tls/handshake.hpp"

namespace kestrova {

namespace conn {
class Registry;
}

class TlsDirection {
public:
    // Marks the connection as TLS, joins its pair's session and lists it among the
    // connections reported (a TLS direction carries no data packets, which is what
    // lists the others).
    // `table` is the connection table the pipeline owns; it outlives the direction.
    TlsDirection(ConnRef conn, conn::Registry* table);
    ~TlsDirection();
    TlsDirection(const TlsDirection&) = delete;
    TlsDirection& operator=(const TlsDirection&) = delete;

    void onData(std::span<const uint8_t> bytes);
    void onGap();
    // The direction ended: leaves the pair's session (once; the destructor does it
    // otherwise).
    void end();
    std::size_t held() const { return reader_.held(); }
    // Both directions of the connection have shown it is TLS (TlsSession::proven):
    // only then is the direction evidence of a real connection, in the reassembler's
    // rank and for the per-connection series.
    bool proven() const;
    const tls::HandshakeReader& reader() const { return reader_; }

private:
    void publish();
    void note(conn::TlsSession::Shown what);
    ConnRef conn_;
    conn::Registry* table_;
    tls::HandshakeReader reader_;
    bool left_ = false;
    bool carried_ = false;  // bytes came, and the session was told
};

}  // namespace kestrova
