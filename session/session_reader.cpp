#include "session/session_reader.hpp"

#include "conn/connection.hpp"
#include "conn/session.hpp"

namespace kestrova::session {

// Placeholder until the reader is built: it keeps nothing.
struct SessionReader::Impl {};

SessionReader::SessionReader(SessionOptions, Channel<std::string>*) : impl_(std::make_unique<Impl>()) {}
SessionReader::~SessionReader() = default;
void SessionReader::handle(const FrameBody&) {}
std::shared_ptr<const conn::Session> SessionReader::sessionOf(const conn::Connection&) const { return nullptr; }
bool readsResponse(uint8_t) { return false; }

void handleSessions(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& sessionChan, Channel<FrameBody>& sttpChan,
                    SessionReader& reader) {
    WaitGroupDone done(wg);
    for (;;) {
        auto body = sessionChan.receive(ctx);
        if (!body) return;
        reader.handle(*body);
        if (!body->command && !body->end) sttpChan.send(std::move(*body), ctx);
    }
}

}  // namespace kestrova::session
