/*
 * Builds a short certificate chain with OpenSSL and returns it as PEM text. make_test_pki creates
 * two P-256 keys, fills in a self-signed CA certificate, then a server certificate that names the
 * CA as issuer, and signs both with the CA key. Extensions go in before signing because the
 * signature covers them. The CA key is dropped on return, so nothing more can be signed under that
 * CA.
 */
#include "service/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qf::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Turns `value`, written in OpenSSL's config syntax, into extension `nid` and appends it to
// `cert`. The context carries both certificates because "hash" is worked out from the subject's
// key and "keyid" from the issuer's; for a self-signed certificate they are the same object.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores its own copy, so this one is freed whether or not the append worked.
    X509_EXTENSION_free(ext);
    return ok;
}

bool random_serial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    // With the top bit clear the value stays below 2^127, so its DER form needs no extra zero byte
    // in front: 0xFF becomes 0x7F.
    bytes[0] &= 0x7F;  // positive
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (!bn) return false;
    bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    return ok;
}

CertPtr new_cert(EVP_PKEY* key, const std::string& common_name) {
    CertPtr cert(X509_new());
    if (!cert) return nullptr;
    // X.509 counts versions from zero, so 2 means v3, the version that allows extensions.
    if (X509_set_version(cert.get(), 2) != 1 || !random_serial(cert.get())) return nullptr;
    // Starting an hour back keeps the certificate valid for a clock that runs slightly behind; it
    // ends 604800 seconds, or seven days, from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quillfen tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

std::string pem_of_cert(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied before it is freed on return.
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of_key(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<TestPki> make_test_pki(const std::string& ca_name, std::string* error) {
    auto failed = [&](const char* where) -> std::optional<TestPki> {
        if (error) *error = where;
        return std::nullopt;
    };
    KeyPtr ca_key(EVP_EC_gen("P-256"));
    KeyPtr server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key) return failed("key generation");

    CertPtr ca = new_cert(ca_key.get(), ca_name);
    if (!ca) return failed("CA certificate");
    // Issuer and subject are the same name here. The CA's subject key identifier has to exist
    // before the server certificate is built, whose authority key identifier is taken from it.
    if (X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
        !add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
        return failed("CA certificate");
    }

    CertPtr server = new_cert(server_key.get(), "127.0.0.1");
    if (!server) return failed("server certificate");
    if (X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1 ||
        !add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
        !add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !add_extension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
        !add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        !add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
        return failed("server certificate");
    }

    TestPki pki{pem_of_cert(ca.get()), pem_of_cert(server.get()), pem_of_key(server_key.get())};
    // The PEM helpers report failure as an empty string, which is caught here so that a caller
    // never gets a partial set.
    if (pki.ca_cert_pem.empty() || pki.server_cert_pem.empty() || pki.server_key_pem.empty()) return failed("PEM");
    return pki;
}

}  // namespace qf::test
