/*
 * Feeds one direction's bytes to a handshake reader and passes what it learns to the TLS session
 * kept in the connection's figures. Construction obtains that session, through the registry when
 * there is one. Each feed that returns true then triggers a publish, and ending the direction
 * leaves the registry's pairing.
 */
#include "analysis/tls_direction.hpp"

#include "conn/connection.hpp"

namespace kestrova {

TlsDirection::TlsDirection(ConnRef conn, conn::Registry* table) : conn_(std::move(conn)), table_(table) {
    if (!conn_) return;
    if (table_) {
        table_->joinTls(*conn_);
        table_->add(*conn_);
        return;
    }
    // No table to pair it in: the direction keeps what it learns to itself.
    conn::Measures& f = conn_->figures->measure();
    // A session already set up on this connection is kept, not replaced.
    if (f.tls.load(std::memory_order_relaxed)) return;
    f.tlsSession = std::make_shared<conn::TlsSession>();
    // Stored last with release order, so a thread that acquires the flag as true also sees the
    // session pointer.
    f.tls.store(true, std::memory_order_release);
}

TlsDirection::~TlsDirection() { end(); }

void TlsDirection::end() {
    // Without a table nothing was joined; left_ stops the destructor from leaving again after an
    // explicit end().
    if (left_ || !conn_ || !table_) return;
    left_ = true;
    table_->leaveTls(*conn_);
}

bool TlsDirection::proven() const {
    const conn::Measures* m = conn_ ? conn_->figures->measures() : nullptr;
    return m && m->tlsSession && m->tlsSession->proven();
}

// Callers must have checked conn_, which is dereferenced here untested.
void TlsDirection::note(conn::TlsSession::Shown what) {
    const conn::Measures* f = conn_->figures->measures();
    if (f && f->tlsSession) f->tlsSession->note(f->tlsSide, what);
}

void TlsDirection::onData(std::span<const uint8_t> bytes) {
    // An empty piece proves nothing and leaves carried_ unset for the next one.
    if (!bytes.empty() && !carried_ && conn_) {
        carried_ = true;
        note(conn::TlsSession::Shown::Records);
    }
    // Once the reader has stopped, the rest of the direction is only counted.
    if (reader_.stopped()) return;
    if (reader_.feed(bytes)) publish();
}

void TlsDirection::onGap() { reader_.gap(); }

void TlsDirection::publish() {
    if (!conn_) return;
    const tls::Learned& l = reader_.learned();
    conn::TlsFacts f;
    // Version 0 means none learned yet, so the field keeps its default.
    if (l.version) f.version = tls::versionName(l.version);
    f.serverName = l.serverName;
    f.certificate = l.certificate;
    f.certificateSubject = l.certificateSubject;
    f.certificateNotAfterUnix = l.certificateNotAfterUnix;
    conn::Measures& fig = conn_->figures->measure();
    if (l.serverHello) fig.tlsServer.store(true, std::memory_order_relaxed);
    if (l.clientHello) note(conn::TlsSession::Shown::ClientHello);
    if (l.serverHello) note(conn::TlsSession::Shown::ServerHello);
    if (fig.tlsSession) fig.tlsSession->merge(f);
}

}  // namespace kestrova
