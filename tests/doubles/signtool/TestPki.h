#pragma once

// Certificates for signature tests, made at run time (nothing is committed):
// a root authority and code-signing certificates it issues, written as PEM
// files. Header-only so any test program can use it; OpenSSL comes in
// through the platform library.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

#include "tests/support/testsupport_Common.h"

namespace qeltest {

struct PkiIdentity {
  std::string certPem;  // file
  std::string keyPem;   // file
};

class TestPki;

// The signers the signature tests use: the maker, another company, the
// maker with an expired certificate, and the maker's name on a certificate
// no trusted authority issued.
// Beside them, certificates in the maker's name that are not for code
// signing or are only in part, and a name that merely contains the maker's.
struct StandardSigners {
  PkiIdentity maker, other, expired, rogue;
  PkiIdentity tlsOnly;        // extended key usage serverAuth only
  PkiIdentity noEkuSigning;   // no extended key usage, digitalSignature
  PkiIdentity noEkuEncipher;  // no extended key usage, keyEncipherment only
  PkiIdentity labs;           // code signing for "<maker> Labs"
};

class TestPki {
 public:
  // Makes the root authority "<caName>" in `folder`.
  TestPki(const std::string& folder, const std::string& caName = "QEL Test Root") : folder_(folder) {
    caKey_ = NewKey();
    caCert_ = NewCert(caName, caKey_, nullptr, caKey_, -3600, 10 * 365 * 86400L, true);
    root_ = Write("root", caCert_, caKey_);
  }
  ~TestPki() {
    X509_free(caCert_);
    EVP_PKEY_free(caKey_);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const PkiIdentity& Root() const { return root_; }

  StandardSigners MakeStandardSigners(const std::string& makerName = "Tessaron Inc.") {
    return StandardSigners{Issue("maker", makerName), Issue("other", "Other Software Ltd"),
                           Issue("expired", makerName, -2 * 86400L, -86400L),
                           Issue("rogue", makerName, -3600, 86400L, true),
                           Issue("tls-only", makerName, -3600, 365 * 86400L, false, "serverAuth"),
                           Issue("no-eku-signing", makerName, -3600, 365 * 86400L, false, nullptr),
                           Issue("no-eku-encipher", makerName, -3600, 365 * 86400L, false, nullptr,
                                 "critical,keyEncipherment"),
                           Issue("labs", makerName + " Labs")};
  }

  // A code-signing certificate for `commonName`, valid from now + notBefore
  // to now + notAfter seconds; `selfSigned` makes one no authority issued.
  // `usage` is the extended key usage (none when null), `keyUsage` the key usage.
  PkiIdentity Issue(const std::string& file, const std::string& commonName, long notBefore = -3600,
                    long notAfter = 365 * 86400L, bool selfSigned = false, const char* usage = "codeSigning",
                    const char* keyUsage = "critical,digitalSignature") {
    EVP_PKEY* key = NewKey();
    X509* cert = selfSigned ? NewCert(commonName, key, nullptr, key, notBefore, notAfter, false, usage, nullptr, keyUsage)
                            : NewCert(commonName, key, caCert_, caKey_, notBefore, notAfter, false, usage, nullptr,
                                      keyUsage);
    PkiIdentity id = Write(file, cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
  }

  // A TLS server certificate for the address `ip` (as its subjectAltName),
  // for local HTTPS servers.
  PkiIdentity IssueTlsServer(const std::string& file, const std::string& ip) {
    EVP_PKEY* key = NewKey();
    std::string san = "IP:" + ip;
    X509* cert = NewCert(ip, key, caCert_, caKey_, -3600, 365 * 86400L, false, "serverAuth", san.c_str());
    PkiIdentity id = Write(file, cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
  }

 private:
  static EVP_PKEY* NewKey() { return EVP_RSA_gen(2048); }

  static void Ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ex) {
      X509_add_ext(cert, ex, -1);
      X509_EXTENSION_free(ex);
    }
  }

  X509* NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long nb, long na, bool ca,
                const char* usage = "codeSigning", const char* altName = nullptr,
                const char* keyUsage = "critical,digitalSignature") {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(cert), nb);
    X509_gmtime_adj(X509_getm_notAfter(cert), na);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    if (ca) {
      Ext(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
      Ext(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      Ext(cert, issuer, NID_basic_constraints, "CA:FALSE");
      Ext(cert, issuer, NID_key_usage, keyUsage);
      if (usage) Ext(cert, issuer, NID_ext_key_usage, usage);
      if (altName) Ext(cert, issuer, NID_subject_alt_name, altName);
    }
    X509_sign(cert, issuerKey, EVP_sha256());
    return cert;
  }

  PkiIdentity Write(const std::string& stem, X509* cert, EVP_PKEY* key) {
    PkiIdentity id{folder_ + "/" + stem + ".crt", folder_ + "/" + stem + ".key"};
    if (FILE* f = std::fopen(id.certPem.c_str(), "w")) {
      PEM_write_X509(f, cert);
      std::fclose(f);
    }
    if (FILE* f = std::fopen(id.keyPem.c_str(), "w")) {
      PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
      std::fclose(f);
    }
    return id;
  }

  std::string folder_;
  EVP_PKEY* caKey_ = nullptr;
  X509* caCert_ = nullptr;
  PkiIdentity root_;
  long serial_ = 1;
};

// One authority and the standard signers per test program, made on first
// use in a temporary folder that goes with the program.
struct SignatureTestPki {
  TempDir dir;
  TestPki pki{dir.str()};
  StandardSigners signers = pki.MakeStandardSigners();
  const std::string& RootPem() const { return pki.Root().certPem; }
};

inline SignatureTestPki& SharedSignaturePki() {
  static SignatureTestPki shared;
  return shared;
}

}  // namespace qeltest
