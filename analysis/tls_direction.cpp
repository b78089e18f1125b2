#include "analysis/tls_direction.hpp"

#include "conn/connection.hpp"

namespace kestrova {

TlsDirection::TlsDirection(ConnRef conn) : conn_(std::move(conn)) {
    if (!conn_) return;
    conn::joinTlsSession(*conn_);
    conn::registry().add(*conn_);
}

TlsDirection::~TlsDirection() { end(); }

void TlsDirection::end() {
    if (left_ || !conn_) return;
    left_ = true;
    conn::leaveTlsSession(*conn_);
}

void TlsDirection::onData(std::span<const uint8_t> bytes) {
    // Once the reader has stopped, the rest of the direction is only counted.
    if (reader_.stopped()) return;
    if (reader_.feed(bytes)) publish();
}

void TlsDirection::onGap() { reader_.gap(); }

void TlsDirection::publish() {
    if (!conn_) return;
    const tls::Learned& l = reader_.learned();
    conn::TlsFacts f;
    if (l.version) f.version = tls::versionName(l.version);
    f.serverName = l.serverName;
    f.certificate = l.certificate;
    f.certificateSubject = l.certificateSubject;
    f.certificateNotAfterUnix = l.certificateNotAfterUnix;
    conn::Figures& fig = *conn_->figures;
    if (l.serverHello) fig.tlsServer.store(true, std::memory_order_relaxed);
    if (fig.tlsSession) fig.tlsSession->merge(f);
}

}  // namespace kestrova
