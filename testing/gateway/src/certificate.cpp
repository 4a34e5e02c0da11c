/*
 * Creates a P-256 key and an X.509 certificate signed with that same key, and returns both as PEM
 * text with the certificate's SHA-256. The OpenSSL objects it owns sit in unique_ptrs that call
 * the matching free function, so when check throws, whatever was built so far is released. The
 * public key, names and extensions must be set before X509_sign, because the signature covers
 * them. The digest comes after signing because it covers the signature too.
 */
#include "certificate.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace test_gateway {

namespace {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test gateway certificate: ") + what + " failed");
}

// The certificate stands as both issuer and subject in the context, as self-signing needs. The
// value "hash" for the subject key identifier is computed from the subject's public key, so
// X509_set_pubkey must have run before. X509_add_ext stores a copy, which is why ext still frees
// its own.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// The pointer refers to the BIO's own buffer, so the text is copied out before the BIO is freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

SelfSignedCertificate make_self_signed_certificate() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");

    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    // With the top bit clear, the serial encodes as a positive integer without an extra leading
    // zero byte, so it stays within 16 bytes.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, Deleter<BN_free>> serial_bn(BN_bin2bn(serial, sizeof serial, nullptr));
    // Given an existing ASN1_INTEGER, the conversion writes into the certificate's own serial,
    // leaving no new object to free.
    check(serial_bn && BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get())), "serial");
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) == 1,
          "subject");
    check(X509_set_issuer_name(cert.get(), name) == 1, "X509_set_issuer_name");

    add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), NID_subject_key_identifier, "hash");
    add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    // X509_sign returns the signature's size on success, hence the test for more than 0 and not
    // for 1.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

    SelfSignedCertificate out;
    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    check(cert_bio && PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "PEM_write_bio_X509");
    out.certificate_pem = bio_text(cert_bio.get());
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    check(key_bio && PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    out.private_key_pem = bio_text(key_bio.get());

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    check(X509_digest(cert.get(), EVP_sha256(), digest, &digest_size) == 1, "X509_digest");
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < digest_size; ++i) {
        // The high half of the byte goes first, so 0xA3 becomes "a3".
        out.sha256_hex += hex[digest[i] >> 4];
        out.sha256_hex += hex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace test_gateway
