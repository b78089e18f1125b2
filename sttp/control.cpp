#include "sttp/control.hpp"

#include "core/bytes.hpp"
#include "core/task.hpp"
#include "core/timefmt.hpp"
#include "diag/debug.hpp"
#include "sttp/constants.hpp"

namespace kestrova {

std::optional<BaseTimes> captureBaseTimes(std::span<const uint8_t> body) {
    // The payload length field is only what the sender claims; the bytes we actually
    // hold decide whether both offsets can be read.
    if (body.size() < 26) return std::nullopt;
    return BaseTimes{static_cast<int64_t>(readBE64(body.data() + 10)),
                     static_cast<int64_t>(readBE64(body.data() + 18))};
}

std::optional<std::string> interpretSTTPBody(std::span<const uint8_t> body, int64_t unixNs,
                                             ControlResponseCounts* counts) {
    if (body.size() < 2) return std::nullopt;
    const auto response = ServerResponseEnum{body[0]};
    const auto command = ServerCommandEnum{body[1]};
    dbgAdd(dbgSttpMsgs);
    if (counts) counts->count(body[0]);

    const char* fixed = nullptr;
    std::string message;
    switch (response) {
        case ServerResponse::Succeeded:
            if (command == ServerCommand::MetadataRefresh) {
                fixed = "Recieved Metadata";
            } else if (command == ServerCommand::Subscribe || command == ServerCommand::DefineOperationalModes) {
                message = "Received success code in response to command '" + String(command) + "'";
            } else {
                message = "unexpected success code in response to command we don't send: " + String(command);
            }
            break;
        case ServerResponse::Failed:
            message = "received failure code in response to '" + String(command) + "', abandoning connection";
            break;
        case ServerResponse::UpdateSignalIndexCache:
            fixed = "Update Signal Index Cache";
            break;
        case ServerResponse::UpdateBaseTimes:
            // The base times themselves are applied by the data packet monitor, in
            // stream order with the data packets of the same connection.
            fixed = "Update Base Times";
            break;
        case ServerResponse::UpdateCipherKeys:
            fixed =
                "remote end attempted to use STTP cryptography, which is disabled for security reasons. For "
                "security, wrap the STTP connection in a tunnel";
            break;
        case ServerResponse::ConfigurationChanged:
            fixed = "Request Metadata Change";
            break;
        case ServerResponse::BufferBlock:
            fixed = "buffer blocks are not presently supported";
            break;
        case ServerResponse::Notify:
            fixed = "Notification";
            break;
        default:
            // DataStartTime, ProcessingComplete, user responses, NoOP and unknown
            // codes are counted but never shown.
            return std::nullopt;
    }
    std::string line = localDateTimeZone(unixNs);
    line += '\t';
    line += fixed ? std::string(fixed) : message;
    return line;
}

void handleSTTPPackets(std::stop_token ctx, WaitGroup& wg, Channel<FrameBody>& sttpChan, Channel<std::string>& msgChan,
                       ControlResponseCounts* counts) {
    WaitGroupDone done(wg);
    for (;;) {
        auto body = sttpChan.receive(ctx);
        if (!body) return;  // cancelled, or the channel was closed at shutdown
        std::optional<std::string> line;
        dropOnAllocFailure([&] { line = interpretSTTPBody(body->bytes(), nowUnixNanos(), counts); });
        if (!line) continue;
        // Waits while msgChan is full, so no line is lost to a burst. Its reader never
        // waits for a terminal (the message pane leaves its text for the dashboard's
        // painter and counts what it never showed), so this wait is only ever as long
        // as the reader's own work; the driver's close of msgChan at shutdown
        // releases a task parked here.
        msgChan.send(std::move(*line));
    }
}

}  // namespace kestrova
