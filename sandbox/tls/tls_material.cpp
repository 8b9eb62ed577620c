#include "tls/tls_material.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace sandbox {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256")); }

bool add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

CertPtr new_certificate(EVP_PKEY* subject_key, const std::string& common_name, long serial) {
    CertPtr certificate(X509_new());
    if (!certificate) return nullptr;
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7L * 24 * 3600);
    X509_set_pubkey(certificate.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return certificate;
}

std::string pem_of_certificate(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string pem_of_key(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

common::Result<TlsMaterial> make_tls_material(const std::vector<std::string>& host_names) {
    KeyPtr ca_key = new_key();
    KeyPtr server_key = new_key();
    if (!ca_key || !server_key) return common::fail("cannot generate TLS keys");

    CertPtr ca = new_certificate(ca_key.get(), "Osmira sandbox certificate authority", 1);
    if (!ca) return common::fail("cannot create the CA certificate");
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    if (!add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
        return common::fail("cannot sign the CA certificate");
    }

    const std::string common_name = host_names.empty() ? "localhost" : host_names.front();
    CertPtr server = new_certificate(server_key.get(), common_name, 2);
    if (!server) return common::fail("cannot create the server certificate");
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    std::string alt_names = "IP:127.0.0.1";
    for (const auto& host : host_names) alt_names += ",DNS:" + host;
    if (!add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
        !add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_names) ||
        !add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
        X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
        return common::fail("cannot sign the server certificate");
    }

    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(ca.get()));
    TlsMaterial material{pem_of_certificate(ca.get()), pem_of_certificate(server.get()), pem_of_key(server_key.get()), hash};
    if (material.ca_certificate_pem.empty() || material.server_certificate_pem.empty() || material.server_key_pem.empty()) {
        return common::fail("cannot encode the TLS material");
    }
    return material;
}

}  // namespace sandbox
