#include "module/diagnostics/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "module/concurrency/spawner.h"
#include "module/diagnostics/connection.h"
#include "module/diagnostics/symbol_lookups.h"

namespace diagnostics {
namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

// Clients that wait in the system's queue while every connection is being
// answered (the system may cap it lower).
constexpr int kListenBacklog = 1024;
constexpr char kListenerThreadName[] = "diagnostics";
// A refused accept (no descriptor, no memory) is tried again this much later.
constexpr std::chrono::milliseconds kAcceptRetry(100);
// The first and the longest wait between tries to get the listener's thread.
constexpr absl::Duration kFirstThreadRetry = absl::Milliseconds(10);
constexpr absl::Duration kLongestThreadRetry = absl::Seconds(1);

// The listen address as people write it: ":9090", "127.0.0.1:0", "[::1]:80".
std::string AddressText(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return absl::StrCat("[", host, "]:", port);
  return absl::StrCat(host, ":", port);
}

// Failures of accept that say nothing about the listening socket: the new
// connection failed on the network or was refused by a firewall, or the
// process or system is short of descriptors or memory. Asio retries EINTR,
// EAGAIN, ECONNABORTED and EPROTO itself (the enable_connection_aborted option
// is not set), so they never come here.
bool PassingAcceptFailure(const error_code& error) {
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

void WriteToStandardError(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void ExitWithError(const absl::Status& status) {
  WriteToStandardError(absl::StrCat(status.message(), "\n"));
  std::fflush(nullptr);
  std::_Exit(kListenerExitStatus);
}

}  // namespace

// Everything below runs on the thread in Serve, except Bind and the port read
// in Listen, before Serve; Stop only posts ShutDown here.
struct Server::Loop {
  Loop(const CallTrace* trace, ListenerOptions options)
      : options(options),
        symbols(options.spawner != nullptr ? *options.spawner : own_spawner, kMaxWaitingLookups,
                options.symbol_pages_bytes),
        context{.head_timeout = absl::ToChronoNanoseconds(options.head_timeout),
                .default_profile = options.default_profile,
                .trace = trace,
                .symbols = &symbols,
                .symbol_pages_bytes = options.symbol_pages_bytes},
        acceptor(io),
        accept_retry(io) {}
  // The look-ups hand their pages to `io`: none may run once it goes.
  ~Loop() { symbols.Stop(); }

  error_code Bind(const std::string& host, int port);
  void Accept();
  void OnAccept(error_code error, tcp::socket socket);
  void StartConnection(tcp::socket socket);
  void OnClosed(Connection* connection);
  // The open connection to close to make room for a newcomer (server.h),
  // if any.
  Connection* RoomToMake() const;
  // Closes the listening socket and every connection, so that Serve's loop
  // runs out of work.
  void ShutDown();

  const ListenerOptions options;
  concurrency::Spawner own_spawner;
  SymbolLookups symbols;
  // Connections keep a reference to it until `io` has gone.
  ConnectionContext context;
  boost::asio::io_context io{1};
  tcp::acceptor acceptor;
  boost::asio::steady_timer accept_retry;
  absl::flat_hash_map<Connection*, std::shared_ptr<Connection>> connections;
  // Accepted while every connection was being answered; started first when
  // one closes.
  std::optional<tcp::socket> waiting;
  bool accept_paused = false;
  bool shut_down = false;
  absl::Status failure;  // why serving ended, when not by Stop
};

error_code Server::Loop::Bind(const std::string& host, int port) {
  error_code error;
  tcp::endpoint endpoint;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
  if (!error) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(io);
    const tcp::resolver::results_type found = resolver.resolve(host, std::to_string(port), error);
    if (error) return error;
    if (found.empty()) return make_error_code(boost::asio::error::host_not_found);
    endpoint = *found.begin();
  }
  acceptor.open(endpoint.protocol(), error);
  if (error) return error;
  // SO_REUSEADDR, not SO_REUSEPORT: no second listener may share the port,
  // so a taken port fails to bind. IPv6 sockets also take IPv4 clients,
  // whatever the system's default.
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(boost::asio::ip::v6_only(false), error);
  acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(kListenBacklog, error);
  if (error) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return error;
}

void Server::Loop::Accept() {
  if (shut_down) return;
  if (connections.size() >= options.max_connections && RoomToMake() == nullptr) {
    accept_paused = true;
    return;
  }
  acceptor.async_accept([this](error_code error, tcp::socket socket) { OnAccept(error, std::move(socket)); });
}

void Server::Loop::OnAccept(error_code error, tcp::socket socket) {
  if (shut_down) return;
  if (error) {
    if (!PassingAcceptFailure(error)) {
      failure = absl::Status(absl::ErrnoToStatusCode(error.value()),
                             absl::StrCat("diagnostics listener stopped: accept: ", error.message()));
      return ShutDown();
    }
    accept_retry.expires_after(kAcceptRetry);
    accept_retry.async_wait([this](error_code cancelled) {
      if (!cancelled) Accept();
    });
    return;
  }
  if (connections.size() >= options.max_connections) {
    if (Connection* room = RoomToMake()) {
      room->Close();
    } else {
      // Every connection has turned to the listener's own work since Accept
      // looked.
      waiting = std::move(socket);
      accept_paused = true;
      return;
    }
  }
  StartConnection(std::move(socket));
  Accept();
}

void Server::Loop::StartConnection(tcp::socket socket) {
  auto connection =
      std::make_shared<Connection>(std::move(socket), context, [this](Connection* closed) { OnClosed(closed); });
  connections.emplace(connection.get(), connection);
  connection->Start();
}

void Server::Loop::OnClosed(Connection* connection) {
  connections.erase(connection);
  if (shut_down) return;
  if (waiting.has_value()) {
    tcp::socket next = std::move(*waiting);
    waiting.reset();
    StartConnection(std::move(next));
  }
  if (accept_paused) {
    accept_paused = false;
    Accept();
  }
}

Connection* Server::Loop::RoomToMake() const {
  Connection* room = nullptr;
  for (const auto& [connection, owner] : connections) {
    if (connection->waiting_for() == Connection::Wait::kListener) continue;
    if (room == nullptr || std::make_pair(connection->waiting_for(), connection->waiting_since()) <
                               std::make_pair(room->waiting_for(), room->waiting_since())) {
      room = connection;
    }
  }
  return room;
}

void Server::Loop::ShutDown() {
  if (shut_down) return;
  shut_down = true;
  error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  waiting.reset();
  absl::flat_hash_map<Connection*, std::shared_ptr<Connection>> open = std::move(connections);
  connections.clear();
  for (auto& [connection, owner] : open) connection->Close();
}

Server::Server(const CallTrace* trace, ListenerOptions options) : loop_(std::make_unique<Loop>(trace, options)) {}

Server::~Server() { Stop(); }

absl::StatusOr<std::unique_ptr<Server>> Server::Listen(const std::string& host, int port, const CallTrace* trace,
                                                       ListenerOptions options) {
  if (port < 0 || port > 65535) {
    return absl::InvalidArgumentError(absl::StrCat("diagnostics listener: port ", port, " is out of range"));
  }
  if (options.max_connections == 0) options.max_connections = 1;
  std::unique_ptr<Server> server(new Server(trace, options));
  error_code error;
  if (host.empty()) {
    error = server->loop_->Bind("::", port);
    // Machines without IPv6 still get every IPv4 interface.
    if (error.value() == EAFNOSUPPORT || error.value() == EADDRNOTAVAIL) {
      error = server->loop_->Bind("0.0.0.0", port);
    }
  } else {
    error = server->loop_->Bind(host, port);
  }
  if (error) {
    const absl::StatusCode code = error.category() == boost::system::system_category()
                                      ? absl::ErrnoToStatusCode(error.value())
                                      : absl::StatusCode::kUnknown;
    return absl::Status(
        code, absl::StrCat("diagnostics listener: cannot listen on ", AddressText(host, port), ": ", error.message()));
  }
  server->port_ = server->loop_->acceptor.local_endpoint(error).port();
  return server;
}

absl::Status Server::Serve() {
  // A Stop, before or during Serve, runs ShutDown inside run().
  loop_->Accept();
  loop_->io.run();
  if (!loop_->failure.ok()) return loop_->failure;
  return absl::CancelledError("diagnostics listener stopped");
}

void Server::Stop() {
  boost::asio::post(loop_->io, [loop = loop_.get()] { loop->ShutDown(); });
}

void ServeOrExit(Server& server) { ExitWithError(server.Serve()); }

void StartListener(const CallTrace* trace, ListenerStart start) {
  absl::StatusOr<std::unique_ptr<Server>> listening = Server::Listen(start.host, start.port, trace);
  if (!listening.ok()) ExitWithError(listening.status());
  std::shared_ptr<Server> server = *std::move(listening);
  // The listener's thread lives for the process; it may outlive its spawner.
  concurrency::Spawner own_spawner;
  concurrency::Spawner& spawner = start.spawner != nullptr ? *start.spawner : own_spawner;
  const absl::Time give_up = absl::Now() + start.thread_retry_window;
  absl::Duration wait = kFirstThreadRetry;
  for (int tries = 1;; ++tries) {
    absl::Status started = spawner.Spawn(kListenerThreadName, [server] { ServeOrExit(*server); });
    if (started.ok()) return;
    if (tries == 1) {
      WriteToStandardError(absl::StrCat("diagnostics listener: ", started.message(), "; trying again for up to ",
                                        absl::FormatDuration(start.thread_retry_window), "\n"));
    }
    if (absl::Now() + wait > give_up) {
      WriteToStandardError(absl::StrCat("diagnostics listener: no thread to serve on after ", tries,
                                        " tries; the worker goes on without its diagnostics port\n"));
      return;  // `server` closes the port as it goes
    }
    absl::SleepFor(wait);
    wait = std::min(wait * 2, kLongestThreadRetry);
  }
}

}  // namespace diagnostics
