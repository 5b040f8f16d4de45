// Certificates for tests of TLS peers on loopback: a new test CA and a
// server certificate signed by it for chosen host names and IP addresses,
// made with OpenSSL (P-256 keys, valid from an hour ago for a week).
//
// Clients trust `ca_pem` (written to a file for libcurl's CA bundle, or
// passed as gRPC's root certificates); servers present `cert_pem` with
// `key_pem`.
#ifndef TESTS_SUPPORT_TEST_CERTS_H_
#define TESTS_SUPPORT_TEST_CERTS_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace testing_support {

struct TestCertificates {
  std::string ca_pem;    // the CA's certificate
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key (PKCS #8)
};

// Makes a CA and a server certificate whose subject alternative names are
// `hosts`: each entry that reads as an IPv4 or IPv6 address becomes an IP
// address name, every other one a DNS name. The first entry is also the
// certificate's common name.
absl::StatusOr<TestCertificates> MakeTestCertificates(const std::vector<std::string>& hosts);

struct CertificateFiles {
  std::string ca;
  std::string cert;
  std::string key;
};

// Writes the three texts as "ca.pem", "cert.pem" and "key.pem" (mode 0600)
// into `folder` and returns their paths.
absl::StatusOr<CertificateFiles> WriteCertificates(const TestCertificates& certs, const std::string& folder);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TEST_CERTS_H_
