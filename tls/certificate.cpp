#include "tls/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <climits>
#include <ctime>
#include <memory>

namespace kestrova::tls {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

std::string subjectText(const X509* x) {
    std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
    if (!mem) return {};
    // RFC 2253 with its escaping of control and non-ASCII bytes: the text goes into
    // metric labels and a terminal, both of which need it printable.
    if (X509_NAME_print_ex(mem.get(), X509_get_subject_name(x), 0, XN_FLAG_RFC2253) < 0) return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem.get(), &data);
    if (n <= 0 || data == nullptr) return {};
    std::string s(data, static_cast<std::size_t>(n));
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    if (s.size() > maxSubjectText) {
        s.resize(maxSubjectText - 3);
        s += "...";
    }
    return s;
}

}  // namespace

std::optional<CertificateFacts> readCertificate(std::span<const uint8_t> der) {
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return std::nullopt;
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        // The failure stays on this thread's error queue otherwise, and grows it.
        ERR_clear_error();
        return std::nullopt;
    }
    CertificateFacts f;
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
    std::tm tm{};
    if (notAfter == nullptr || ASN1_TIME_to_tm(notAfter, &tm) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    f.notAfterUnix = static_cast<int64_t>(timegm(&tm));
    f.subject = subjectText(cert.get());
    ERR_clear_error();
    return f;
}

}  // namespace kestrova::tls
