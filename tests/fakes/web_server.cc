/*
 * Turns each request cpp-httplib receives into a WebRequest, records it under mu_, and answers it
 * from a map of handlers keyed by path. Both constructors build the server and then call Serve,
 * which sets keep-alive, captures the listening socket, installs a task queue that counts
 * connections, and adds one catch-all GET handler. Start binds, lengthens the listen queue through
 * the captured socket, runs the accept loop on thread_ and waits until it is running. AlpnRecorder
 * and ConnectionQueue write into the same mutex-guarded state that the accessors copy out, and the
 * destructor calls Stop.
 */
#include "fakes/web_server.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <httplib.h>

#include "absl/strings/match.h"

namespace fakes {

// The default content type, application/json, is kept; dump() writes the JSON compactly.
WebReply JsonReply(const nlohmann::json& body, int status) {
  WebReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

WebReply HtmlReply(std::string body, int status) {
  WebReply reply;
  reply.status = status;
  reply.content_type = "text/html";
  reply.body = std::move(body);
  return reply;
}

// The ALPN selection callback; its arg is the WebServer passed to SSL_CTX_set_alpn_select_cb.
struct AlpnRecorder {
  // Records the offer and picks "http/1.1" when it is offered.
  static int Select(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                    unsigned int in_length, void* arg) {
    auto* server = static_cast<WebServer*>(arg);
    std::vector<std::string> offer;
    int chosen = -1;
    // The offer is a list of length-prefixed names: {2,'h','2',8,'h','t','t','p','/','1','.','1'}
    // yields {"h2","http/1.1"} with chosen = 3. An entry running past the end stops the parse,
    // keeping the names before it.
    for (unsigned int i = 0; i < in_length;) {
      const unsigned int length = in[i];
      if (i + 1 + length > in_length) break;
      offer.emplace_back(reinterpret_cast<const char*>(in + i + 1), length);
      // chosen is the byte offset of the first http/1.1 entry's length byte, not its index in
      // offer.
      if (offer.back() == "http/1.1" && chosen < 0) chosen = static_cast<int>(i);
      i += 1 + length;
    }
    {
      absl::MutexLock lock(&server->mu_);
      // The offer is recorded even when no protocol is picked.
      server->alpn_offers_.push_back(std::move(offer));
    }
    // NOACK lets the handshake go on without an application protocol.
    if (chosen < 0) return SSL_TLSEXT_ERR_NOACK;
    *out = in + chosen + 1;
    *out_length = in[chosen];
    return SSL_TLSEXT_ERR_OK;
  }
};

// Serves each accepted connection on a pool of threads, as cpp-httplib's
// own queue does, and counts the connections open.
class ConnectionQueue : public httplib::TaskQueue {
 public:
  ConnectionQueue(size_t threads, WebServer& server) : pool_(threads), server_(server) {}

  // Counting happens at acceptance, before a pool thread is free, so connections waiting for a
  // thread count as open too.
  void enqueue(std::function<void()> serve) override {
    {
      absl::MutexLock lock(&server_.mu_);
      server_.most_open_connections_ = std::max(server_.most_open_connections_, ++server_.open_connections_);
    }
    // serve() returns only when the connection closes, so the decrement marks the close, not the
    // end of one request.
    pool_.enqueue([this, serve = std::move(serve)] {
      serve();  // until the connection is closed
      absl::MutexLock lock(&server_.mu_);
      --server_.open_connections_;
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  WebServer& server_;
};

// Linear scan with a case-insensitive name match, keeping the order received.
std::vector<std::string> WebRequest::Values(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (absl::EqualsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

std::string WebRequest::Header(const std::string& name) const {
  std::vector<std::string> values = Values(name);
  return values.empty() ? std::string() : values.front();
}

namespace {

// Returns -1 for any character that is not a hex digit.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and a valid %XX becomes its byte: "a+b%2Fc" gives "a b/c". A '%' without two
// hex digits after it, as in "%zz", is kept as it stands.
std::string FormDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

// Only text after the first '?' is searched. Names are compared after decoding, the first match
// wins, and a name without '=' yields "".
std::string WebRequest::Query(const std::string& key) const {
  const size_t mark = target.find('?');
  if (mark == std::string::npos) return "";
  std::string rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string piece = rest.substr(0, amp);
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    const size_t eq = piece.find('=');
    if (FormDecode(piece.substr(0, eq)) == key) {
      return eq == std::string::npos ? "" : FormDecode(piece.substr(eq + 1));
    }
  }
  return "";
}

// tls_ is set even if the PEM fails to parse; server_ then stays null and Start returns
// InternalError.
WebServer::WebServer(const std::string& cert_pem, const std::string& key_pem) : tls_(true) {
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = cert_bio != nullptr ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio != nullptr ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  std::unique_ptr<httplib::SSLServer> server;
  if (cert != nullptr && key != nullptr) {
    // The server's TLS context takes references of its own.
    server = std::make_unique<httplib::SSLServer>(cert, key);
  }
  // These free functions accept null, so they run whatever was parsed.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!server) return;

  // The callback gets this, so the WebServer must outlive handshakes; it owns the server, and Stop
  // joins the accept thread.
  SSL_CTX_set_alpn_select_cb(server->ssl_context(), &AlpnRecorder::Select, this);
  server_ = std::move(server);
  Serve();
}

WebServer::WebServer() : server_(std::make_unique<httplib::Server>()) { Serve(); }

void WebServer::Serve() {
  server_->set_keep_alive_timeout(kIdleClose.count());
  // A connection serves as many requests as the client sends on it (the
  // library closes it after 5), so that a client's connections are the ones
  // it opens and keeps, not replacements for connections the fake closed.
  server_->set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // An answer goes out in several writes; without this each later one would
  // wait for the client's delayed acknowledgement of the first (40 ms).
  server_->set_tcp_nodelay(true);
  // cpp-httplib listens with a queue of 5 connections (built into Debian's
  // library): many connections opened at once overflow it, and the kernel then
  // drops their handshakes for a second. This keeps the listening socket, as
  // it is made, so that Start can lengthen its queue.
  server_->set_socket_options([this](socket_t fd) {
    httplib::default_socket_options(fd);
    // Runs when Start binds, so listen_fd_ is valid by the time Start calls ::listen.
    listen_fd_ = fd;
  });
  server_->new_task_queue = [this] {
    // threads_ is read when the queue is made, in the accept loop, so SetThreads must come before
    // Start.
    return new ConnectionQueue(threads_ > 0 ? threads_ : CPPHTTPLIB_THREAD_POOL_COUNT, *this);
  };
  // ".*" matches every path, but only GET is registered.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    WebRequest request;
    request.method = req.method;
    request.target = req.target;
    request.path = req.path;
    request.version = req.version;
    request.remote_addr = req.remote_addr;
    for (const auto& [key, value] : req.headers) {
      // cpp-httplib adds these itself; they were not sent.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      request.headers.emplace_back(key, value);
    }
    Handler handler;
    {
      absl::MutexLock lock(&mu_);
      // Recorded before the route lookup, so requests answered 404 still appear in Requests().
      requests_.push_back(request);
      auto it = routes_.find(req.path);
      // The handler is copied under the lock and run outside it, so a slow handler does not block
      // other requests and may itself call Route.
      if (it != routes_.end()) handler = it->second;
    }
    if (!handler) {
      res.status = 404;
      res.set_content("no such path", "text/plain");
      return;
    }
    const WebReply reply = handler(request);
    res.status = reply.status;
    // Headers go into a multimap, so several of one name all go out.
    for (const auto& [name, value] : reply.headers) res.headers.emplace(name, value);
    // With both body and content type empty, no content is set at all.
    if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
  });
}

void WebServer::SetIdleClose(std::chrono::seconds idle) {
  if (server_) server_->set_keep_alive_timeout(idle.count());
}

WebServer::~WebServer() { Stop(); }

absl::Status WebServer::Start(const std::string& host, int port) {
  if (!server_ || !server_->is_valid()) return absl::InternalError("the TLS certificate or key is not usable");
  host_ = host;
  if (port == 0) {
    // bind_to_any_port returns the chosen port, and a non-positive result means failure, which the
    // check below catches.
    port_ = server_->bind_to_any_port(host);
  } else {
    port_ = server_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ <= 0) return absl::UnavailableError("cannot listen on " + host);
  ::listen(listen_fd_, SOMAXCONN);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 2 ms for up to 5 s. On timeout thread_ stays running, and Stop or the destructor
  // joins it.
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return absl::UnavailableError("the server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return absl::OkStatus();
}

void WebServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string WebServer::BaseUrl() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return (tls_ ? "https://" : "http://") + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void WebServer::Route(const std::string& path, Handler handler) {
  absl::MutexLock lock(&mu_);
  // A later Route for the same path replaces the earlier handler.
  routes_[path] = std::move(handler);
}

void WebServer::Answer(const std::string& path, WebReply reply) {
  // Each request gets its own copy of reply.
  Route(path, [reply = std::move(reply)](const WebRequest&) { return reply; });
}

std::vector<std::vector<std::string>> WebServer::AlpnOffers() const {
  absl::MutexLock lock(&mu_);
  return alpn_offers_;
}

std::vector<WebRequest> WebServer::Requests() const {
  absl::MutexLock lock(&mu_);
  return requests_;
}

std::vector<WebRequest> WebServer::RequestsTo(const std::string& path) const {
  absl::MutexLock lock(&mu_);
  std::vector<WebRequest> out;
  for (const WebRequest& r : requests_) {
    // Matches the decoded path exactly; the query is not part of it.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void WebServer::ClearRequests() {
  absl::MutexLock lock(&mu_);
  requests_.clear();
}

// A high-water mark that ClearRequests does not reset.
int64_t WebServer::MostOpenConnections() const {
  absl::MutexLock lock(&mu_);
  return most_open_connections_;
}

}  // namespace fakes
