// A throw-away certificate authority for TLS tests, made with OpenSSL when constructed:
// an EC P-256 CA and a server certificate for 127.0.0.1, ::1 and "localhost" signed by
// it. The CA's PEM is written to a unique temporary file (removed by the destructor)
// that clients are told to trust. Nothing is read from or checked into the tree.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace th::testsupport {

class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // Path of the CA certificate in PEM form.
  const std::string& ca_file() const { return ca_file_; }
  // Owned by this object; valid while it lives.
  X509* server_cert() const { return server_cert_; }
  EVP_PKEY* server_key() const { return server_key_; }

 private:
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
  std::string ca_file_;
};

}  // namespace th::testsupport
