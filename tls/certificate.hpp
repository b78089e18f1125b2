// The facts of an X.509 certificate the monitor shows: whom it names and when it
// expires. Parsed with libcrypto from the DER bytes seen on the wire; never verified
// against a trust store (the monitor judges nothing about trust, it reports).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrova::tls {

// Longest subject text kept; a longer one is cut and ends in "...".
inline constexpr std::size_t maxSubjectText = 256;

struct CertificateFacts {
    std::string subject;         // RFC 2253 text, ASCII only (anything else escaped)
    int64_t notAfterUnix = 0;    // end of validity, Unix seconds
};

// The facts of one DER-encoded certificate; nothing when libcrypto cannot read it.
std::optional<CertificateFacts> readCertificate(std::span<const uint8_t> der);

}  // namespace kestrova::tls
