// A self-signed ECDSA P-256 certificate, made once per peer connection, with its sha-256 fingerprint.
#pragma once

#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace lumeric::transport {

class Certificate {
 public:
  // Returns nullptr if OpenSSL fails.
  static std::shared_ptr<Certificate> Generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // Upper-case hex pairs separated by ':' (the "a=fingerprint:sha-256 ..." value).
  const std::string& fingerprint_sha256() const { return fingerprint_; }
  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }

  // The sha-256 fingerprint of any certificate in the same form.
  static std::string FingerprintOf(X509* cert);

 private:
  Certificate(X509* x509, EVP_PKEY* key);
  X509* x509_;
  EVP_PKEY* key_;
  std::string fingerprint_;
};

}  // namespace lumeric::transport
