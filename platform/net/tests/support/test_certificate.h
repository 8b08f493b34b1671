// A certificate authority and a server certificate for 127.0.0.1 and
// localhost, made when a test asks (OpenSSL, P-256 keys, valid for a day),
// for tests that serve HTTPS on the loopback address.
//
//   velmora_test::TestCertificate certificate;      // throws when OpenSSL refuses
//   ns::setURLSessionAdditionalCAFile(certificate.caFile(dir));
//   velmora_test::LoopbackHttpServer server(handler, certificate);
//
// Header-only so that the test binaries of several modules can use it.
#pragma once

#include "platform/net/tls_trust.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmora_test {

class TestCertificate {
public:
    TestCertificate()
    {
        // OpenSSL is readied as the transfers ready it (no clean-up at exit)
        // before this first use of it.
        ns::detail::init_transfer_library();
        caKey_.reset(newKey());
        serverKey_.reset(newKey());
        if (!caKey_ || !serverKey_) throw std::runtime_error("key generation failed");
        ca_.reset(newCertificate(caKey_.get(), caKey_.get(), nullptr, "Velmora Test CA", true));
        server_.reset(newCertificate(serverKey_.get(), caKey_.get(), ca_.get(), "127.0.0.1", false));
        if (!ca_ || !server_) throw std::runtime_error("certificate signing failed");
    }

    X509* certificate() const { return server_.get(); }
    EVP_PKEY* key() const { return serverKey_.get(); }
    X509* authority() const { return ca_.get(); }

    // Writes the authority's certificate as PEM to folder/test-ca.pem and
    // answers the file's path.
    std::string caFile(const std::string& folder) const
    {
        const std::string path = folder + "/test-ca.pem";
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (!file) throw std::runtime_error("cannot write " + path);
        const int ok = PEM_write_X509(file, ca_.get());
        std::fclose(file);
        if (ok != 1) throw std::runtime_error("cannot write " + path);
        return path;
    }

    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

private:
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    struct CertificateFree {
        void operator()(X509* c) const { X509_free(c); }
    };

    static EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

    static bool addExtension(X509* certificate, X509* issuer, int nid, const char* value)
    {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (!extension) return false;
        const bool ok = X509_add_ext(certificate, extension, -1) == 1;
        X509_EXTENSION_free(extension);
        return ok;
    }

    static X509* newCertificate(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* commonName, bool authority)
    {
        X509* c = X509_new();
        if (!c) return nullptr;
        static long serial = 1;
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
        X509_set_pubkey(c, key);
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                   -1, 0);
        X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
        bool ok = true;
        if (authority) {
            ok = addExtension(c, nullptr, NID_basic_constraints, "critical,CA:TRUE") &&
                 addExtension(c, nullptr, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                 addExtension(c, nullptr, NID_subject_key_identifier, "hash");
        } else {
            ok = addExtension(c, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                 addExtension(c, issuer, NID_key_usage, "critical,digitalSignature") &&
                 addExtension(c, issuer, NID_ext_key_usage, "serverAuth") &&
                 addExtension(c, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                 addExtension(c, issuer, NID_authority_key_identifier, "keyid");
        }
        if (!ok || X509_sign(c, signer, EVP_sha256()) == 0) {
            X509_free(c);
            return nullptr;
        }
        return c;
    }

    std::unique_ptr<EVP_PKEY, KeyFree> caKey_;
    std::unique_ptr<EVP_PKEY, KeyFree> serverKey_;
    std::unique_ptr<X509, CertificateFree> ca_;
    std::unique_ptr<X509, CertificateFree> server_;
};

} // namespace velmora_test
