// One client connection of the diagnostics listener (server.h), served on
// the listener's one I/O thread: requests are read, answered and the next
// one awaited without ever blocking that thread, so a slow or idle client
// costs a socket and a few kilobytes, never a thread.
//
// Every wait has a deadline of its own, fixed when the wait starts (no
// time-out that starts again with each byte): the whole request head, the
// body, the answer's write, the pause before the next request on a kept-alive
// connection. Past a deadline the connection is closed.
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

#include "module/diagnostics/call_trace.h"
#include "module/diagnostics/cpu_profile.h"
#include "module/diagnostics/routes.h"

namespace diagnostics {

// The request line and header fields together; past it the answer is 400,
// or 414 when the request line alone is longer than kMaxRequestLineBytes.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxRequestLineBytes = 8192;
// A request body (only symbol look-ups have one); past it the answer is 413.
inline constexpr std::size_t kMaxBodyBytes = 256 * 1024;
// The whole body must arrive within this after the head.
inline constexpr std::chrono::seconds kBodyTimeout(10);
// The whole answer must be taken by the client within this.
inline constexpr std::chrono::seconds kWriteTimeout(10);
// A kept-alive connection closes when no next request starts within this,
// and after this many requests.
inline constexpr std::chrono::seconds kKeepAliveIdle(2);
inline constexpr int kKeepAliveRequests = 20;
// How often a running CPU profile checks that its client still waits.
inline constexpr std::chrono::milliseconds kClientCheckInterval(100);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // `trace` (may be null) must outlive the connection. `on_closed` is called
  // once, on the I/O thread, when the connection closes; the connection
  // keeps itself alive while any of its operations is pending.
  Connection(boost::asio::ip::tcp::socket socket, Clock::duration head_timeout, const CallTrace* trace,
             std::function<void(Connection*)> on_closed);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading the first request; its head is due within head_timeout.
  void Start();

  // Closes the connection at once (a profile in progress is dropped); its
  // pending operations end. Safe to call more than once.
  void Close();

  // Whether the connection is still reading a request (or waiting for the
  // next one), and since when; the listener makes room by closing the one
  // that has waited longest.
  bool Reading() const { return state_ == State::kReading; }
  Clock::time_point reading_since() const { return reading_since_; }

 private:
  enum class State { kReading, kAnswering, kClosed };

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
  void StartProfile(absl::Duration duration);
  void WaitForProfile();
  // Closes the connection when `deadline` passes before the next SetDeadline.
  void SetDeadline(Clock::time_point deadline);

  boost::asio::ip::tcp::socket socket_;
  const Clock::duration head_timeout_;
  const CallTrace* const trace_;
  std::function<void(Connection*)> on_closed_;
  std::string remote_addr_;

  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer profile_tick_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> response_;
  std::unique_ptr<CpuProfile> profile_;
  Clock::time_point profile_end_;

  State state_ = State::kReading;
  Clock::time_point reading_since_ = Clock::now();
  int requests_ = 0;         // requests answered on this connection
  bool keep_alive_ = false;  // whether the current request's answer keeps the connection
};

}  // namespace diagnostics

#endif  // MODULE_DIAGNOSTICS_CONNECTION_H_
