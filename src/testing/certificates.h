#ifndef WAVECALL_TESTING_CERTIFICATES_H_
#define WAVECALL_TESTING_CERTIFICATES_H_

#include <string>

#include "testing/temp_dir.h"

namespace wavecall::testing {

// Certificates for the TLS peers of tests, made with the openssl command in
// a temporary directory of their own (P-256 keys, valid for two days). A
// certificate is named by its base path: BASE.crt and BASE.key. A failing
// openssl command fails the running test.
class Certificates {
 public:
  Certificates() = default;
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  // A self-signed certificate with the common name `name`.
  std::string SelfSigned(const std::string& name);
  // A certificate for the DNS name `host`, signed by the test CA.
  std::string Signed(const std::string& name, const std::string& host);
  // The test CA's certificate file, made on first use.
  std::string ca();

  // The SHA-256 fingerprint of the certificate `base` as the openssl
  // command shows it, in lower case without colons.
  static std::string Fingerprint(const std::string& base);

 private:
  TempDir dir_;
};

}  // namespace wavecall::testing

#endif  // WAVECALL_TESTING_CERTIFICATES_H_
