// The diagnostics listener: plain HTTP on port 9090 of every interface,
// beside the worker's own work from start-up on.
//
// It serves the profiling pages under "/debug/pprof/" (index, "cmdline",
// "profile", "symbol", "trace") to every client, and the request-trace pages
// "/debug/requests" and "/debug/events" to local clients only (routes.h).
// Start-up calls `StartListener`; when the listener cannot start or stops,
// the process ends with the reason on standard error. Tests use `Server` on
// a free port.
//
// One I/O thread ("diagnostics") serves every connection (connection.h), so
// slow or idle clients hold sockets, never the pages: a client must send its
// whole request head within `head_timeout` of connecting, and at most
// `max_connections` connections are open at once. Symbol look-ups are
// resolved on a helper thread (symbol_lookups.h); their pages, which a few
// bytes of address can make long, hold at most `symbol_pages_bytes` until
// their clients have taken them.
//
// A client that arrives when all connections are open takes the place of
// one that waits for its client, the likeliest to be idle, slow or gone:
// one that lingers after its last answer, else one kept alive for a next
// request, else one that waits for its first request, else one whose client
// does not take its answer; of them the one that has waited longest. A symbol look-up or a CPU profile in progress
// keeps its connection; when every open connection has one, new clients
// wait in the system's listen queue until one closes. (The look-ups waiting
// are few, kMaxWaitingLookups, and a profile is one at a time.)
#ifndef MODULE_DIAGNOSTICS_SERVER_H_
#define MODULE_DIAGNOSTICS_SERVER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "module/concurrency/spawner.h"
#include "module/diagnostics/call_trace.h"
#include "module/diagnostics/cpu_profile.h"

namespace diagnostics {

inline constexpr int kPort = 9090;

// The exit status of the process when the listener cannot start or stops.
inline constexpr int kListenerExitStatus = 2;

// A client that has not sent its whole request head this long after it
// connected is disconnected.
inline constexpr absl::Duration kHeadTimeout = absl::Seconds(5);
// Connections open at once. Each costs a descriptor and a few kilobytes;
// the pages are for a few people at a time.
inline constexpr std::size_t kMaxConnections = 64;

// The symbol pages held for clients that have yet to take them, in all:
// some ten look-ups' worth, however long the names.
inline constexpr std::size_t kSymbolPagesBytes = 16 * 1024 * 1024;

struct ListenerOptions {
  absl::Duration head_timeout = kHeadTimeout;
  std::size_t max_connections = kMaxConnections;  // at least 1
  // The length of a CPU profile whose "seconds" gives none.
  absl::Duration default_profile = absl::Seconds(kDefaultProfileSeconds);
  // A look-up whose page would take the pages held past this gets 503; one
  // whose page alone is longer, 413.
  std::size_t symbol_pages_bytes = kSymbolPagesBytes;
  // Where the symbol look-ups' thread comes from; null: a spawner of the
  // listener's own. It must outlive the server.
  concurrency::Spawner* spawner = nullptr;
};

class Server {
 public:
  // Binds `host`:`port`; "" is every interface, IPv4 and IPv6 alike, and port
  // 0 picks a free port. `trace` (may be null, then the trace pages are
  // empty) must outlive the server.
  static absl::StatusOr<std::unique_ptr<Server>> Listen(const std::string& host, int port, const CallTrace* trace,
                                                        ListenerOptions options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Serve must have returned (or never been called) by now.
  ~Server();

  // The bound port.
  int port() const { return port_; }

  // Answers requests on the calling thread until the listener stops; returns
  // why it stopped. It never returns OK.
  absl::Status Serve();

  // Makes Serve return (or return at once, when it has not started yet),
  // closing every connection and cutting a running CPU profile short. Safe
  // to call from any thread.
  void Stop();

 private:
  struct Loop;
  Server(const CallTrace* trace, ListenerOptions options);

  std::unique_ptr<Loop> loop_;
  int port_ = 0;
};

// Runs `server` until it stops, then writes why to standard error and ends
// the process with kListenerExitStatus.
[[noreturn]] void ServeOrExit(Server& server);

// How long start-up goes on trying to get the listener's thread while the
// system refuses it.
inline constexpr absl::Duration kThreadRetryWindow = absl::Seconds(10);

struct ListenerStart {
  std::string host = "";  // "": every interface
  int port = kPort;
  // Where the listener's thread comes from; null: a spawner of the
  // listener's own. It must remain live while StartListener runs (the
  // thread, once started, needs nothing of it).
  concurrency::Spawner* spawner = nullptr;
  absl::Duration thread_retry_window = kThreadRetryWindow;
};

// What start-up calls: listens on `host`:`port` at once, and serves on a
// thread of its own (ServeOrExit); a failure to listen ends the process
// with the error on standard error and kListenerExitStatus. When the system
// refuses the thread, it tries again, waiting longer each time, for up to
// `thread_retry_window`; if no thread is had by then, the listener is closed
// and the worker goes on without it. Both are written to standard error.
void StartListener(const CallTrace* trace, ListenerStart start = {});

}  // namespace diagnostics

#endif  // MODULE_DIAGNOSTICS_SERVER_H_
