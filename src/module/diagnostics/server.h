// The diagnostics listener: plain HTTP on port 9090 of every interface,
// beside the worker's own work from start-up on.
//
// It serves the profiling pages under "/debug/pprof/" (index, "cmdline",
// "profile", "symbol", "trace") to every client, and the request-trace pages
// "/debug/requests" and "/debug/events" to local clients only. Start-up calls
// `StartListener`; when the listener cannot start or stops, the process ends
// with the reason on standard error. Tests use `Server` on a free port.
#ifndef MODULE_DIAGNOSTICS_SERVER_H_
#define MODULE_DIAGNOSTICS_SERVER_H_

#include <atomic>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "module/diagnostics/call_trace.h"

namespace httplib {
class Server;
}

namespace diagnostics {

inline constexpr int kPort = 9090;

// The exit status of the process when the listener cannot start or stops.
inline constexpr int kListenerExitStatus = 2;

class Server {
 public:
  // Binds `host`:`port`; "" is every interface, IPv4 and IPv6 alike, and port
  // 0 picks a free port. `trace` (may be null, then the trace pages are
  // empty) must outlive the server.
  static absl::StatusOr<std::unique_ptr<Server>> Listen(const std::string& host, int port,
                                                        const CallTrace* trace);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Serve must have returned (or never been called) by now.
  ~Server();

  // The bound port.
  int port() const { return port_; }

  // Answers requests until the listener stops; returns why it stopped. It
  // never returns OK.
  absl::Status Serve();

  // Makes Serve return (or return at once, when it has not started yet) and
  // cuts a running CPU profile short. Safe to call from any thread.
  void Stop();

 private:
  explicit Server(const CallTrace* trace);
  // Binds the listening socket; -1 once bound, else the errno of the
  // failure (0 when unknown).
  int Bind(const std::string& host, int port);
  void Route();

  const CallTrace* const trace_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  absl::Notification stopping_;
  std::atomic<bool> serve_returned_{false};
  absl::Mutex mu_;
  bool serving_ ABSL_GUARDED_BY(mu_) = false;
};

// Runs `server` until it stops, then writes why to standard error and ends
// the process with kListenerExitStatus.
[[noreturn]] void ServeOrExit(Server& server);

// What start-up calls: on a thread of its own, listens on `host`:`port` and
// serves (ServeOrExit); a failure to listen also ends the process with the
// error on standard error and kListenerExitStatus. Returns at once.
void StartListener(const CallTrace* trace, std::string host = "", int port = kPort);

}  // namespace diagnostics

#endif  // MODULE_DIAGNOSTICS_SERVER_H_
