// TLS records, handshake messages and certificates built in memory for tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::tlsbytes {

using Bytes = std::vector<uint8_t>;

// Builds TLS wire bytes from the inside out: a body is put together first, then a wrapper writes
// its length in front, so extensions go into a hello, the hello into a handshake message, and
// messages into records. The integer helpers append big-endian and keep just the low bits of their
// argument, so a length too large for its field wraps instead of failing. The byte builders check
// nothing they are given, so a test can nest or mismatch pieces on purpose. Certificates come from
// libcrypto as real DER, ready to be framed like the other bodies.
inline void u8(Bytes& b, uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
inline void u16(Bytes& b, uint32_t v) {
    u8(b, v >> 8);
    u8(b, v);
}
inline void u24(Bytes& b, uint32_t v) {
    u8(b, v >> 16);
    u16(b, v);
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

// One record: type, version 3.x, the body's length, the body.
inline Bytes record(uint8_t type, const Bytes& body, uint8_t minor = 3) {
    Bytes b{type, 3, minor};
    u16(b, static_cast<uint32_t>(body.size()));
    append(b, body);
    return b;
}
// Handshake records of at most `maxBody` bytes each, carrying `messages`.
inline Bytes handshakeRecords(const Bytes& messages, std::size_t maxBody = 16384, uint8_t minor = 1) {
    // The cut ignores message boundaries: one message may span records, and one record may hold
    // several. With the default limit, 20000 bytes give bodies of 16384 and 3616. Empty input
    // gives no record, and maxBody must be above 0 because the loop advances by it.
    Bytes out;
    for (std::size_t at = 0; at < messages.size(); at += maxBody) {
        const std::size_t n = std::min(maxBody, messages.size() - at);
        append(out, record(22, Bytes(messages.begin() + static_cast<std::ptrdiff_t>(at),
                                     messages.begin() + static_cast<std::ptrdiff_t>(at + n)),
                           minor));
    }
    return out;
}
inline Bytes message(uint8_t type, const Bytes& body) {
    Bytes b{type};
    u24(b, static_cast<uint32_t>(body.size()));
    append(b, body);
    return b;
}
inline Bytes extension(uint16_t type, const Bytes& data) {
    Bytes b;
    u16(b, type);
    u16(b, static_cast<uint32_t>(data.size()));
    append(b, data);
    return b;
}
// Three lengths nest here. For the name "ab" the entry is 00 00 02 61 62, the list puts 00 05
// before it, and the extension header then carries 00 07.
inline Bytes sniExtension(const std::string& name, uint8_t nameType = 0) {
    Bytes entry{nameType};
    u16(entry, static_cast<uint32_t>(name.size()));
    entry.insert(entry.end(), name.begin(), name.end());
    Bytes list;
    u16(list, static_cast<uint32_t>(entry.size()));
    append(list, entry);
    return extension(0, list);
}
inline Bytes clientHelloBody(const Bytes& extensions, bool withExtensions = true) {
    Bytes b;
    u16(b, 0x0303);
    b.insert(b.end(), 32, 0x11);  // random
    u8(b, 32);
    b.insert(b.end(), 32, 0x22);  // session id
    // The suite list's length is in bytes, not entries: two suites of two bytes each.
    u16(b, 4);
    u16(b, 0x1301);
    u16(b, 0xc02f);
    u8(b, 1);
    u8(b, 0);
    // False leaves out the length field too, so the body ends after the compression methods at 75
    // bytes. True with empty extensions still writes a zero length, giving 77.
    if (withExtensions) {
        u16(b, static_cast<uint32_t>(extensions.size()));
        append(b, extensions);
    }
    return b;
}
inline Bytes clientHello(const Bytes& extensions, bool withExtensions = true) {
    return message(1, clientHelloBody(extensions, withExtensions));
}
// A ServerHello with the legacy version 1.2 and, when `chosen` is not 0, a
// supported_versions extension naming it.
inline Bytes serverHello(uint16_t chosen, bool withExtensions = true) {
    Bytes b;
    u16(b, 0x0303);
    b.insert(b.end(), 32, 0x33);
    u8(b, 0);
    u16(b, 0xc02f);
    u8(b, 0);
    if (withExtensions) {
        Bytes ext = extension(0xff01, {0});  // renegotiation_info
        if (chosen) {
            // A server's supported_versions holds the bare two-byte version, without the list
            // length a client sends. `chosen` has no effect when withExtensions is false.
            Bytes v;
            u16(v, chosen);
            append(ext, extension(43, v));
        }
        u16(b, static_cast<uint32_t>(ext.size()));
        append(b, ext);
    }
    return message(2, b);
}
// Each certificate has its own 24-bit length, and the list has one over all of them. One DER of
// 500 bytes makes a list of 503 and a body of 506.
inline Bytes certificateMessage(std::initializer_list<Bytes> ders) {
    Bytes list;
    for (const Bytes& d : ders) {
        u24(list, static_cast<uint32_t>(d.size()));
        append(list, d);
    }
    Bytes b;
    u24(b, static_cast<uint32_t>(list.size()));
    append(b, list);
    return message(11, b);
}

// A self-signed certificate (P-256) for `cn`, valid until `notAfterUnix`; `padding`
// bytes of an extra subject field make it as large as a test needs.
inline Bytes makeCertificate(const std::string& cn, int64_t notAfterUnix, std::size_t padding = 0) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (!key || !x) throw std::runtime_error("libcrypto");
    // The field counts from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(notAfterUnix));
    X509_NAME* name = X509_get_subject_name(x);
    if (padding) {
        // Split over fields of at most 64 characters (the organisational unit limit).
        for (std::size_t left = padding; left > 0;) {
            const std::size_t n = std::min<std::size_t>(left, 64);
            const std::string ou(n, 'p');
            X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ou.c_str()), -1,
                                       -1, 0);
            left -= n;
        }
    }
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Copied after the last subject entry is added, so that issuer and subject match; signing
    // comes last because it covers every field set above.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    // A null pointer makes i2d_X509 allocate the buffer, which is why it is released with
    // OPENSSL_free. A failed encoding gives an empty result.
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace kestrova::tlsbytes
