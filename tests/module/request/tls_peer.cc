#include "tls_peer.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/private_network.h"
#include "support/process.h"

namespace request_test {
namespace {

// libcurl reads these on every request; the tests talk to loopback only.
const bool kProxiesCleared = [] {
  testing_support::ClearProxyEnvironment();
  return true;
}();

}  // namespace

const testing_support::TestCertificates& Certificates() {
  // The set is heap-allocated and never deleted, so the returned reference stays valid through
  // static destruction. If making it fails, the failure is recorded without stopping the test, and
  // callers get an empty set rather than no reference.
  static const testing_support::TestCertificates* const certs = [] {
    absl::StatusOr<testing_support::TestCertificates> made =
        testing_support::MakeTestCertificates({"127.0.0.1", kApiHost, kOtherHost});
    if (!made.ok()) {
      ADD_FAILURE() << made.status();
      return new testing_support::TestCertificates();
    }
    return new testing_support::TestCertificates(*std::move(made));
  }();
  return *certs;
}

const std::string& CaFile() {
  static const std::string* const path = [] {
    // Removed when the process ends.
    static const testing_support::TempDir folder;
    // The folder is a function-local static, so it lives as long as the path returned. The files
    // are written on the first call only, and every later call returns the same path.
    absl::StatusOr<testing_support::CertificateFiles> files =
        testing_support::WriteCertificates(Certificates(), folder.path());
    if (!files.ok()) {
      ADD_FAILURE() << files.status();
      // After a write failure is recorded, every caller gets the same empty path.
      return new std::string();
    }
    return new std::string(files->ca);
  }();
  return *path;
}

std::unique_ptr<fakes::WebServer> StartServer(size_t threads) {
  auto server = std::make_unique<fakes::WebServer>(Certificates().cert_pem, Certificates().key_pem);
  server->SetThreads(threads);
  // A failed start is only a non-fatal expectation, so the caller still gets the server object and
  // the test keeps running.
  const absl::Status started = server->Start("127.0.0.1");
  EXPECT_TRUE(started.ok()) << started;
  return server;
}

std::unique_ptr<fakes::WebServer> StartPlainServer() {
  auto server = std::make_unique<fakes::WebServer>();
  const absl::Status started = server->Start("127.0.0.1");
  EXPECT_TRUE(started.ok()) << started;
  return server;
}

request::HttpOptions TestHttpOptions(int port) {
  request::HttpOptions options;
  options.ca_file = CaFile();
  for (const char* host : {kApiHost, kOtherHost}) {
    options.resolve.push_back(std::string(host) + ":" + std::to_string(port) + ":127.0.0.1");
  }
  return options;
}

std::string UrlOf(const std::string& host, int port) { return "https://" + host + ":" + std::to_string(port); }

}  // namespace request_test
