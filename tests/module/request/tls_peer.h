// What the request tests share: one test CA and server certificate for the
// loopback names the tests use, the CA written to a file for libcurl, and
// a process without proxy settings (set before any test runs), so that
// every request goes straight to 127.0.0.1.
#ifndef TESTS_MODULE_REQUEST_TLS_PEER_H_
#define TESTS_MODULE_REQUEST_TLS_PEER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fakes/web_server.h"
#include "module/request/http_client.h"
#include "support/test_certs.h"

namespace request_test {

// Names in the server certificate besides 127.0.0.1; clients resolve them
// to 127.0.0.1 through `HttpOptions::resolve`.
inline constexpr char kApiHost[] = "api.example.com";
inline constexpr char kOtherHost[] = "www.example.org";

const testing_support::TestCertificates& Certificates();
// The test CA as a file.
const std::string& CaFile();

// A started fake web API on 127.0.0.1 presenting the test certificate,
// serving with `threads` threads (0: the fake's default).
std::unique_ptr<fakes::WebServer> StartServer(size_t threads = 0);
// A started fake web API on 127.0.0.1 speaking plain HTTP.
std::unique_ptr<fakes::WebServer> StartPlainServer();

// Client options that trust the test CA and resolve the test names to
// 127.0.0.1 on `port`.
request::HttpOptions TestHttpOptions(int port);

// "https://<name>:<port>"
std::string UrlOf(const std::string& host, int port);

}  // namespace request_test

#endif  // TESTS_MODULE_REQUEST_TLS_PEER_H_
