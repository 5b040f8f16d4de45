// One client connection of the diagnostics listener (server.h), served on
// the listener's one I/O thread: requests are read, answered and the next
// one awaited without ever blocking that thread, so a slow or idle client
// costs a socket and a few kilobytes, never a thread. Symbol look-ups are
// resolved off that thread (symbol_lookups.h); the connection waits for
// their page as it waits for its client.
//
// Every wait has a deadline of its own, fixed when the wait starts (no
// time-out that starts again with each byte): the whole request head, the
// body, a symbol look-up, the answer's write, the pause before the next
// request on a kept-alive connection. Past a deadline the connection is
// closed.
//
// A client that closes its sending side after its request still gets the
// answer. A CPU profile ends early when its client is gone. A client that
// has closed its socket and one that has closed only its sending side look
// alike until they are sent something, so when the client is first seen to
// have closed its sending side during a profile, it is sent an interim
// "100 Continue" answer; a closed socket answers that with a reset, which
// ends the profile. (HTTP/1.0 clients may not be sent one: theirs runs to its
// end.)
#ifndef MODULE_DIAGNOSTICS_CONNECTION_H_
#define MODULE_DIAGNOSTICS_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "module/diagnostics/call_trace.h"
#include "module/diagnostics/cpu_profile.h"
#include "module/diagnostics/routes.h"
#include "module/diagnostics/symbol_lookups.h"

namespace diagnostics {

// The request line and header fields together; past it the answer is 400,
// or 414 when the request line alone is longer than kMaxRequestLineBytes.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxRequestLineBytes = 8192;
// A request body (only symbol look-ups have one); past it the answer is 413.
// Some 4,000 addresses, which the look-ups' thread resolves in well under a
// second.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// The whole body must arrive within this after the head.
inline constexpr std::chrono::seconds kBodyTimeout(10);
// A symbol look-up must be resolved within this after the request.
inline constexpr std::chrono::seconds kLookupTimeout(10);
// The whole answer must be taken by the client within this.
inline constexpr std::chrono::seconds kWriteTimeout(10);
// A kept-alive connection closes when no next request starts within this,
// and after this many requests.
inline constexpr std::chrono::seconds kKeepAliveIdle(2);
inline constexpr int kKeepAliveRequests = 20;
// How often a running CPU profile checks that its client still waits.
inline constexpr std::chrono::milliseconds kClientCheckInterval(100);

// What the connections of one listener share, on its I/O thread. It must
// outlive them.
struct ConnectionContext {
  std::chrono::steady_clock::duration head_timeout;
  absl::Duration default_profile;  // of a profile whose "seconds" gives none
  const CallTrace* trace;          // may be null
  SymbolLookups* symbols;
  // The bytes of symbol pages that connections hold until their clients
  // have taken them, and the most they may hold: a page that would take
  // them past it is not sent (503).
  std::size_t symbol_pages_held = 0;
  std::size_t symbol_pages_bytes;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // What a connection waits for. The listener makes room for a newcomer by
  // closing one that waits for its client, in this order of preference and
  // the longest waiting first; never one that waits for kListener.
  enum class Wait {
    kClientClose,   // the client's close, after the last answer
    kNextRequest,   // a request after the first, or the rest of it
    kFirstRequest,  // the first request, or the rest of it
    kAnswerTaken,   // the client to take the answer
    kListener,      // the listener's own work: a symbol look-up or a CPU profile
  };

  // `context` must outlive the connection. `on_closed` is called once, on the
  // I/O thread, when the connection closes; the connection keeps itself
  // alive while any of its operations is pending.
  Connection(boost::asio::ip::tcp::socket socket, ConnectionContext& context,
             std::function<void(Connection*)> on_closed);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading the first request; its head is due within head_timeout.
  void Start();

  // Closes the connection at once (a profile in progress is dropped); its
  // pending operations end. Safe to call more than once.
  void Close();

  Wait waiting_for() const;
  Clock::time_point waiting_since() const { return waiting_since_; }

 private:
  enum class State { kReading, kWorking, kWriting, kLingering, kClosed };

  void AwaitNextRequest();
  void ReadHead(Clock::time_point deadline);
  void OnHead(boost::system::error_code error);
  void ReadBody();
  void OnRequest(boost::system::error_code error);
  // Answers a request that cannot be read with `error`, or closes.
  void Refuse(boost::system::error_code error);
  bool RequestLineTooLong() const;
  // Sends `answer`, then awaits the next request when keep_alive_, or lingers.
  void Answer(PageAnswer answer);
  // After a last answer: stops sending, and reads (and drops) what the
  // client still sends until it closes or kLinger passes.
  void Linger();
  void Drain();
  void LookUpSymbols(std::string addresses);
  void OnSymbolPage(absl::StatusOr<std::string> page);
  // Gives back the share of context_.symbol_pages_held that the answer holds.
  void ReleasePage();
  void StartProfile(absl::Duration duration);
  void WaitForProfile();
  // Sends the interim answer that tells a client gone from one that has
  // closed only its sending side; false when it cannot be sent.
  bool AskWhetherClientIsThere();
  // Closes the connection when `deadline` passes before the next SetDeadline.
  void SetDeadline(Clock::time_point deadline);

  boost::asio::ip::tcp::socket socket_;
  ConnectionContext& context_;
  std::function<void(Connection*)> on_closed_;
  std::string remote_addr_;

  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer profile_tick_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> response_;
  std::size_t page_bytes_ = 0;  // of the answer, counted in context_.symbol_pages_held
  std::unique_ptr<CpuProfile> profile_;
  Clock::time_point profile_end_;
  bool client_asked_ = false;  // whether the profile's client was sent the interim answer

  State state_ = State::kReading;
  Clock::time_point waiting_since_ = Clock::now();
  int requests_ = 0;         // requests answered on this connection
  bool keep_alive_ = false;  // whether the current request's answer keeps the connection
};

}  // namespace diagnostics

#endif  // MODULE_DIAGNOSTICS_CONNECTION_H_
