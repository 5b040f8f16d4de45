// A fake of the platform's web API for tests: a real HTTPS server on
// loopback (cpp-httplib) that records every request it receives and answers
// each path with a chosen status, headers and body. Made without a
// certificate it serves plain HTTP, as a configured proxy base URL may.
//
//   fakes::WebServer server(certs.cert_pem, certs.key_pem);
//   ASSERT_TRUE(server.Start().ok());
//   fakes::WebReply reply;
//   reply.body = R"({"code":0})";
//   server.Answer("/x/garb/rank/fan/recent", reply);
//   ... point the client at server.BaseUrl() ...
//   server.Requests()  // what the client sent, in order of arrival
//
// Paths without an answer get 404. Safe for concurrent requests. Each open
// connection holds one of the server's threads (SetThreads) while it stays
// open, so a test with many slow requests at once needs as many threads.
#ifndef TESTS_FAKES_WEB_SERVER_H_
#define TESTS_FAKES_WEB_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"

namespace httplib {
class Server;
}

namespace fakes {

struct WebRequest {
  std::string method;
  std::string target;   // path and query exactly as sent
  std::string path;     // the path, percent escapes decoded
  std::string version;  // e.g. "HTTP/1.1"
  std::string remote_addr;
  std::vector<std::pair<std::string, std::string>> headers;

  // Every value of the header `name` (any letter case), in order received.
  std::vector<std::string> Values(const std::string& name) const;
  // The first value of the header, or "".
  std::string Header(const std::string& name) const;
  // The first value of `key` in the query, decoded as an HTML form value;
  // empty when the key is not there.
  std::string Query(const std::string& key) const;
  // "GET /path?query HTTP/1.1"
  std::string RequestLine() const { return method + " " + target + " " + version; }
};

struct WebReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Further headers, sent as given (several of one name allowed): for
  // example "Set-Cookie", "Location" or "Content-Encoding".
  std::vector<std::pair<std::string, std::string>> headers;
};

// A reply with `body` as JSON.
WebReply JsonReply(const nlohmann::json& body, int status = 200);
// A reply with `body` as an HTML page, as the platform's refusals come.
WebReply HtmlReply(std::string body, int status = 200);

class WebServer {
 public:
  using Handler = std::function<WebReply(const WebRequest&)>;

  // An HTTPS server presenting the PEM certificate (chain) and key.
  WebServer(const std::string& cert_pem, const std::string& key_pem);
  // A plain HTTP server.
  WebServer();
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Before Start: serves with `count` threads instead of cpp-httplib's
  // default (the cores less one, at least 8).
  void SetThreads(size_t count) { threads_ = count; }
  // Before Start: closes a connection once it has been idle for `idle`
  // (kIdleClose unless set). A client that sends on a connection just as the
  // fake closes it fails that request; a loaded machine, where the client
  // may stall for longer than the idle time, needs a longer one.
  void SetIdleClose(std::chrono::seconds idle);
  static constexpr std::chrono::seconds kIdleClose{2};
  // Listens on `host`; port 0 takes any free port.
  absl::Status Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();

  int port() const { return port_; }
  // "https://<host>:<port>", or "http://..." for a plain server.
  std::string BaseUrl() const;

  // Answers requests for `path` (without the query) with `handler`, which
  // runs on the server's threads.
  void Route(const std::string& path, Handler handler);
  // Answers requests for `path` with `reply` every time.
  void Answer(const std::string& path, WebReply reply);

  // The application protocols that each TLS handshake offered (ALPN), in
  // the client's order. The server itself speaks HTTP/1.1 only.
  std::vector<std::vector<std::string>> AlpnOffers() const;

  std::vector<WebRequest> Requests() const;
  std::vector<WebRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();

  // The most connections that were open at once (accepted and not yet
  // closed, whether served or waiting for a thread).
  int64_t MostOpenConnections() const;

 private:
  // Records and answers every GET.
  void Serve();

  std::unique_ptr<httplib::Server> server_;
  size_t threads_ = 0;  // 0: cpp-httplib's default
  bool tls_ = false;
  std::string host_;
  int port_ = 0;
  // The socket that Start binds and listens on, set as it is made.
  int listen_fd_ = -1;
  std::thread thread_;

  mutable absl::Mutex mu_;
  std::map<std::string, Handler> routes_ ABSL_GUARDED_BY(mu_);
  std::vector<WebRequest> requests_ ABSL_GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> alpn_offers_ ABSL_GUARDED_BY(mu_);
  int64_t open_connections_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t most_open_connections_ ABSL_GUARDED_BY(mu_) = 0;

  friend struct AlpnRecorder;
  friend class ConnectionQueue;
};

}  // namespace fakes

#endif  // TESTS_FAKES_WEB_SERVER_H_
