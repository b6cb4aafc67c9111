/*
 * Makes, at construction, two P-256 keys, a self-signed CA certificate and a server certificate
 * signed by that CA, then writes the CA in PEM form to a new temporary file. MakeCert builds both
 * certificates: a null issuer makes the certificate its own issuer and gives it CA extensions,
 * while a given issuer yields a leaf certificate with the loopback names. Failures that Check
 * guards throw std::runtime_error with a "TestCA: " prefix. The destructor removes the file and
 * frees both certificates and keys.
 */
#include "support/test_ca.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "util/crypto.h"

namespace th::testsupport {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TestCA: ") + what);
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both issuer and subject lets values such as "hash" and "keyid:always" resolve against
  // the right certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  Check(cert != nullptr, "X509_new");
  // The value 2 is the zero-based code for X.509 v3, the version that carries extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // The certificate is valid from one hour ago until seven days ahead, so a small clock skew does
  // not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert;
  if (issuer == nullptr) {
    AddExt(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(cert, iss, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, iss, NID_key_usage, "critical,digitalSignature");
    AddExt(cert, iss, NID_ext_key_usage, "serverAuth");
    AddExt(cert, iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    // "always" makes this fail unless the issuer has a subject key identifier, which the CA branch
    // adds.
    AddExt(cert, iss, NID_authority_key_identifier, "keyid:always");
  }
  Check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

}  // namespace

TestCA::TestCA() {
  ca_key_ = EVP_EC_gen("P-256");
  server_key_ = EVP_EC_gen("P-256");
  Check(ca_key_ && server_key_, "key generation");
  ca_cert_ = MakeCert(ca_key_, "Tarnhold Test CA", nullptr, ca_key_, 1);
  // The serials differ (1 for the CA, 2 for the server) because both certificates share one issuer
  // name.
  server_cert_ = MakeCert(server_key_, "127.0.0.1", ca_cert_, ca_key_, 2);

  ca_file_ =
      (std::filesystem::temp_directory_path() / ("th-test-ca-" + util::RandomHex(8) + ".pem"))
          .string();
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  Check(f != nullptr, "cannot write the CA file");
  bool ok = PEM_write_X509(f, ca_cert_) == 1;
  std::fclose(f);
  Check(ok, "PEM_write_X509");
}

TestCA::~TestCA() {
  std::error_code ec;
  std::filesystem::remove(ca_file_, ec);
  X509_free(server_cert_);
  X509_free(ca_cert_);
  EVP_PKEY_free(server_key_);
  EVP_PKEY_free(ca_key_);
}

}  // namespace th::testsupport
