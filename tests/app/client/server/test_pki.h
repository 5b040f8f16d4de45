// A throw-away certificate authority and a server certificate it signs, made
// with OpenSSL for TLS tests on loopback.
#ifndef TESTS_APP_CLIENT_SERVER_TEST_PKI_H_
#define TESTS_APP_CLIENT_SERVER_TEST_PKI_H_

#include <string>

namespace server_testing {

struct TestPki {
  std::string ca_pem;           // the authority's certificate
  std::string server_cert_pem;  // for "localhost" and 127.0.0.1
  std::string server_key_pem;
};

// Empty members when OpenSSL fails.
TestPki MakeTestPki();

}  // namespace server_testing

#endif  // TESTS_APP_CLIENT_SERVER_TEST_PKI_H_
