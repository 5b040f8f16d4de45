#include "module/diagnostics/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "module/concurrency/worker_pool.h"
#include "module/diagnostics/cpu_profile.h"
#include "module/diagnostics/pprof_pages.h"
#include "module/diagnostics/trace_pages.h"

namespace diagnostics {
namespace {

constexpr char kText[] = "text/plain; charset=utf-8";

constexpr std::chrono::seconds kReadTimeout(5);
constexpr std::chrono::seconds kWriteTimeout(10);
constexpr time_t kKeepAliveSeconds = 2;
constexpr size_t kKeepAliveRequests = 20;
constexpr char kHtml[] = "text/html; charset=utf-8";

// SO_REUSEADDR only: unlike the library's default SO_REUSEPORT it lets no
// second listener share the port, so a taken port fails to bind. IPv6
// sockets also take IPv4 clients, whatever the system's default.
void ListenerSocketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  int domain = 0;
  socklen_t length = sizeof(domain);
  if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_INET6) {
    int no = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
  }
}

// The listen address as people write it: ":9090", "127.0.0.1:0", "[::1]:80".
std::string AddressText(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return absl::StrCat("[", host, "]:", port);
  return absl::StrCat(host, ":", port);
}

std::string ErrnoText(int error) {
  return error == 0 ? "cannot bind the address" : std::strerror(error);
}

// The address of a socket as cpp-httplib writes a client's: "1.2.3.4", or
// "::ffff:1.2.3.4" on a dual-stack listener.
std::optional<std::pair<std::string, int>> AddressOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text)) == nullptr) return std::nullopt;
    return std::make_pair(std::string(text), static_cast<int>(ntohs(v4.sin_port)));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text)) == nullptr) return std::nullopt;
    return std::make_pair(std::string(text), static_cast<int>(ntohs(v6.sin6_port)));
  }
  return std::nullopt;
}

// The descriptor of this process's connection on local port `local_port`
// from the client at `remote_addr`:`remote_port`. cpp-httplib does not hand
// a handler its socket, so it is found among the open descriptors.
std::optional<int> ConnectionSocket(const std::string& remote_addr, int remote_port, int local_port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof(local), peer_length = sizeof(peer);
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
      continue;
    }
    std::optional<std::pair<std::string, int>> here = AddressOf(local);
    std::optional<std::pair<std::string, int>> there = AddressOf(peer);
    if (here && there && here->second == local_port && *there == std::make_pair(remote_addr, remote_port)) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(fds);
  return found;
}

// True once the client of connection `fd` has closed its side.
bool PeerHasHungUp(int fd) {
  pollfd connection{fd, POLLRDHUP, 0};
  return poll(&connection, 1, 0) > 0 && (connection.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

[[noreturn]] void ExitWithError(const absl::Status& status) {
  std::string line = absl::StrCat(status.message(), "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(nullptr);
  std::_Exit(kListenerExitStatus);
}

}  // namespace

namespace {

// Hands each accepted connection to a small pool of workers. While the pool
// is busy and its backlog full, the listener accepts nothing more, so new
// clients wait in the system's queue instead of in our memory.
class ConnectionQueue : public httplib::TaskQueue {
 public:
  ConnectionQueue()
      : pool_({.max_workers = kWorkers, .idle_timeout = std::chrono::seconds(5), .max_backlog = kBacklog}) {}

  void enqueue(std::function<void()> fn) override {
    // With no worker to be had, the listener serves the connection itself.
    if (!pool_.Submit(fn)) fn();
  }
  void shutdown() override {}

 private:
  static constexpr size_t kWorkers = 2;
  static constexpr size_t kBacklog = 16;
  concurrency::WorkerPool pool_;
};

}  // namespace

Server::Server(const CallTrace* trace) : trace_(trace), http_(std::make_unique<httplib::Server>()) {
  http_->set_socket_options(ListenerSocketOptions);
  http_->new_task_queue = [] { return new ConnectionQueue(); };
  // A client that sends slowly, or keeps an idle connection open, holds a
  // worker only this long.
  http_->set_read_timeout(kReadTimeout);
  http_->set_write_timeout(kWriteTimeout);
  http_->set_keep_alive_timeout(kKeepAliveSeconds);
  http_->set_keep_alive_max_count(kKeepAliveRequests);
  // Error texts may quote the query; keep browsers from reading them as markup.
  http_->set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  Route();
}

Server::~Server() { Stop(); }

absl::StatusOr<std::unique_ptr<Server>> Server::Listen(const std::string& host, int port,
                                                       const CallTrace* trace) {
  if (port < 0 || port > 65535) {
    return absl::InvalidArgumentError(
        absl::StrCat("diagnostics listener: port ", port, " is out of range"));
  }
  std::unique_ptr<Server> server(new Server(trace));
  int error = 0;
  if (host.empty()) {
    error = server->Bind("::", port);
    // Machines without IPv6 still get every IPv4 interface.
    if (error == EAFNOSUPPORT || error == EADDRNOTAVAIL) error = server->Bind("0.0.0.0", port);
  } else {
    error = server->Bind(host, port);
  }
  if (error >= 0) {
    return absl::Status(error == 0 ? absl::StatusCode::kUnknown : absl::ErrnoToStatusCode(error),
                        absl::StrCat("diagnostics listener: cannot listen on ",
                                     AddressText(host, port), ": ", ErrnoText(error)));
  }
  return server;
}

int Server::Bind(const std::string& host, int port) {
  errno = 0;
  int bound = port == 0 ? http_->bind_to_any_port(host)
                        : (http_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) return errno;
  port_ = bound;
  return -1;
}

absl::Status Server::Serve() {
  {
    absl::MutexLock lock(&mu_);
    if (stopping_.HasBeenNotified()) {
      serve_returned_ = true;
      return absl::CancelledError("diagnostics listener stopped");
    }
    serving_ = true;
  }
  errno = 0;
  bool ok = http_->listen_after_bind();
  int error = errno;
  serve_returned_ = true;
  if (stopping_.HasBeenNotified()) return absl::CancelledError("diagnostics listener stopped");
  if (ok || error == 0) return absl::InternalError("diagnostics listener stopped");
  return absl::Status(absl::ErrnoToStatusCode(error),
                      absl::StrCat("diagnostics listener stopped: accept: ", std::strerror(error)));
}

void Server::Stop() {
  {
    absl::MutexLock lock(&mu_);
    if (!stopping_.HasBeenNotified()) stopping_.Notify();
    if (!serving_) return;  // Serve sees stopping_ and returns at once.
  }
  // Serve has passed its check; the library can only be stopped once it
  // runs, which it does at once unless it has already given up.
  while (!serve_returned_) {
    if (http_->is_running()) {
      http_->stop();
      return;
    }
    std::this_thread::yield();
  }
}

void Server::Route() {
  httplib::Server& http = *http_;

  http.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ProfileIndexPage(), kHtml);
  });

  http.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    absl::StatusOr<std::string> line = CommandLine();
    if (!line.ok()) {
      res.status = 500;
      res.set_content(absl::StrCat(line.status().message(), "\n"), kText);
      return;
    }
    res.set_content(*line, kText);
  });

  http.Get("/debug/pprof/profile", [this](const httplib::Request& req, httplib::Response& res) {
    std::string seconds;
    const bool has_seconds = req.has_param("seconds");
    if (has_seconds) seconds = req.get_param_value("seconds");
    absl::StatusOr<absl::Duration> duration = ProfileDuration(has_seconds ? &seconds : nullptr);
    if (!duration.ok()) {
      res.status = 400;
      res.set_content(absl::StrCat(duration.status().message(), "\n"), kText);
      return;
    }
    // The profile ends early when its client hangs up.
    const std::optional<int> connection = ConnectionSocket(req.remote_addr, req.remote_port, port_);
    auto client_gone = [&connection] { return connection.has_value() && PeerHasHungUp(*connection); };
    absl::StatusOr<std::string> profile = TakeCpuProfile(*duration, stopping_, client_gone);
    if (!profile.ok()) {
      res.status = 500;
      res.set_content(
          absl::StrCat("could not take a CPU profile: ", profile.status().message(), "\n"), kText);
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(*profile, "application/octet-stream");
  });

  auto symbol = [](const httplib::Request& req, httplib::Response& res) {
    std::string_view addresses;
    if (req.method == "POST") {
      addresses = req.body;
    } else if (std::size_t query = req.target.find('?'); query != std::string::npos) {
      addresses = std::string_view(req.target).substr(query + 1);
    }
    res.set_content(SymbolPage(addresses), kText);
  };
  http.Get("/debug/pprof/symbol", symbol);
  http.Post("/debug/pprof/symbol", symbol);

  http.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    res.status = 501;
    res.set_content(kTraceNotAvailable, kText);
  });

  auto trace_page = [this](std::string (*render)(const std::vector<TracedCall>&)) {
    return [this, render](const httplib::Request& req, httplib::Response& res) {
      if (!IsLocalClient(req.remote_addr)) {
        res.status = 401;
        res.set_content(kNotAllowed, kText);
        return;
      }
      res.set_content(render(trace_ == nullptr ? std::vector<TracedCall>() : trace_->Recent()),
                      kHtml);
    };
  };
  http.Get("/debug/requests", trace_page(&RequestsPage));
  http.Get("/debug/events", trace_page(&EventsPage));
}

void ServeOrExit(Server& server) { ExitWithError(server.Serve()); }

void StartListener(const CallTrace* trace, std::string host, int port) {
  std::thread([trace, host = std::move(host), port] {
    absl::StatusOr<std::unique_ptr<Server>> server = Server::Listen(host, port, trace);
    if (!server.ok()) ExitWithError(server.status());
    ServeOrExit(**server);
  }).detach();
}

}  // namespace diagnostics
