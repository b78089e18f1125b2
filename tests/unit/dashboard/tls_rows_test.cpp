// TLS directions in the connections view: what the NOTE column says of them, and its
// colour as the certificate's expiry comes near.
#include <gtest/gtest.h>

#include "dashboard/dashboard.hpp"

namespace kestrova {
namespace {

constexpr int64_t day = 86400;
constexpr int64_t now = 1795000000;  // 2026-11-18 UTC

// Builds an open TLS row. A notAfter of 0 means no certificate was seen: the certificate fields
// then keep their defaults, and only version and name are filled.
ConnectionRow tlsRow(bool server, const std::string& version, const std::string& name, int64_t notAfter) {
    ConnectionRow r;
    r.publisher = "10.0.0.1:7165";
    r.subscriber = "10.0.0.2:40000";
    r.state = conn::DirState::Open;
    r.tls = true;
    r.tlsServer = server;
    r.tlsFacts.version = version;
    r.tlsFacts.serverName = name;
    if (notAfter) {
        r.tlsFacts.certificate = true;
        r.tlsFacts.certificateSubject = "CN=pdc.example";
        r.tlsFacts.certificateNotAfterUnix = notAfter;
    }
    return r;
}

TEST(TlsNote, TextAndColour) {
    struct Case {
        const char* what;
        ConnectionRow row;
        std::string text, colour;
    };
    // The client case does carry certificate facts, since its notAfter is not zero, yet its text
    // leaves them out: tlsServer decides whether they are shown. The far case expires about 43.5
    // days after now, outside the 30 days that turn the note yellow. In the last case the opening
    // bracket of "[red]x" must come out as "(", or the table would read the name as a colour tag.
    const Case cases[] = {
        {"nothing learned yet", tlsRow(true, "", "", 0), "TLS", ""},
        {"the client's direction: no certificate shown", tlsRow(false, "TLS 1.2", "pdc.example", now + 400 * day),
         "TLS 1.2, server name pdc.example", ""},
        {"far from expiry", tlsRow(true, "TLS 1.2", "pdc.example", 1798761600),
         "TLS 1.2, server name pdc.example, certificate CN=pdc.example expires 2027-01-01", ""},
        {"within 30 days", tlsRow(true, "TLS 1.2", "", now + 29 * day),
         "TLS 1.2, certificate CN=pdc.example expires 2026-12-17", "yellow"},
        {"expired", tlsRow(true, "TLS 1.1", "", now - day), "TLS 1.1, certificate CN=pdc.example expired 2026-11-17",
         "red"},
        {"a name that looks like a colour tag", tlsRow(false, "TLS 1.3", "[red]x", 0),
         "TLS 1.3, server name (red]x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The time is passed in, so dates and colours do not depend on the day the test runs.
        const TlsNote n = tlsNoteText(c.row, now);
        EXPECT_EQ(n.text, c.text);
        EXPECT_EQ(n.colour, c.colour);
    }
}

TEST(TlsNote, RowsInTheTable) {
    ConnectionRow sttp;
    sttp.publisher = "10.0.0.5:7165";
    sttp.subscriber = "10.0.0.2:40001";
    sttp.state = conn::DirState::Open;
    sttp.note = "waiting for base times";
    // No time is passed here, so the TLS row has no certificate whose expiry could change the
    // text.
    const std::string t = connectionsTableText({tlsRow(true, "TLS 1.3", "pdc.example", 0), sttp});
    // The TLS note keeps its own (here no) colour; an STTP note stays yellow.
    EXPECT_NE(t.find("  TLS 1.3, server name pdc.example\n"), std::string::npos) << t;
    EXPECT_NE(t.find("[yellow]waiting for base times[-]"), std::string::npos) << t;
    // The placeholder for an empty table must not appear beside real rows.
    EXPECT_EQ(t.find("no connection has carried data packets yet"), std::string::npos);
}

}  // namespace
}  // namespace kestrova
