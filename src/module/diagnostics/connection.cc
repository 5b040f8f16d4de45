#include "module/diagnostics/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "absl/strings/str_cat.h"

namespace diagnostics {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using boost::system::error_code;

// How long a refused client may go on sending after its answer before the
// connection closes; reading what it sends lets the answer reach it instead
// of a reset.
constexpr std::chrono::seconds kLinger(1);

std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

// The interim answer to "Expect: 100-continue", and the one that asks a
// client whether it is still there.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

enum class Client { kThere, kSendingClosed, kGone };

// What the client of connection `fd` is seen to have done: reset it (or
// both sides closed), closed its sending side, or neither.
Client ClientState(int fd) {
  pollfd connection{fd, POLLRDHUP, 0};
  if (poll(&connection, 1, 0) <= 0) return Client::kThere;
  if ((connection.revents & (POLLHUP | POLLERR)) != 0) return Client::kGone;
  if ((connection.revents & POLLRDHUP) != 0) return Client::kSendingClosed;
  return Client::kThere;
}

}  // namespace

Connection::Connection(tcp::socket socket, ConnectionContext& context, std::function<void(Connection*)> on_closed)
    : socket_(std::move(socket)),
      context_(context),
      on_closed_(std::move(on_closed)),
      deadline_(socket_.get_executor()),
      profile_tick_(socket_.get_executor()),
      // A little more than a head, so that the parser, not the buffer, says
      // when a head is too long.
      buffer_(kMaxHeadBytes + 1024) {
  error_code error;
  const tcp::endpoint peer = socket_.remote_endpoint(error);
  // Without an address the client counts as not local.
  if (!error) remote_addr_ = peer.address().to_string();
  socket_.set_option(tcp::no_delay(true), error);
}

void Connection::Start() { ReadHead(waiting_since_ + context_.head_timeout); }

Connection::Wait Connection::waiting_for() const {
  switch (state_) {
    case State::kReading:
      return requests_ > 0 ? Wait::kNextRequest : Wait::kFirstRequest;
    case State::kWriting:
      return Wait::kAnswerTaken;
    case State::kLingering:
      return Wait::kClientClose;
    case State::kWorking:
    case State::kClosed:
      break;
  }
  return Wait::kListener;
}

void Connection::Close() {
  if (state_ == State::kClosed) return;
  std::shared_ptr<Connection> self = shared_from_this();
  state_ = State::kClosed;
  error_code ignored;
  socket_.close(ignored);
  deadline_.cancel();
  profile_tick_.cancel();
  profile_.reset();
  ReleasePage();
  on_closed_(this);
}

void Connection::SetDeadline(Clock::time_point deadline) {
  deadline_.expires_at(deadline);
  deadline_.async_wait([self = shared_from_this()](error_code error) {
    // A wait that had already fired when the deadline moved sees the new one.
    if (error || self->state_ == State::kClosed || self->deadline_.expiry() > Clock::now()) return;
    self->Close();
  });
}

void Connection::AwaitNextRequest() {
  state_ = State::kReading;
  waiting_since_ = Clock::now();
  // A pipelined request is already here.
  if (buffer_.size() > 0) return ReadHead(waiting_since_ + context_.head_timeout);
  SetDeadline(waiting_since_ + kKeepAliveIdle);
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code error) {
    if (self->state_ == State::kClosed) return;
    if (error) return self->Close();
    self->ReadHead(Clock::now() + self->context_.head_timeout);
  });
}

void Connection::ReadHead(Clock::time_point deadline) {
  state_ = State::kReading;
  keep_alive_ = false;  // until the request is read; a refused one closes
  parser_.emplace();
  parser_->header_limit(kMaxHeadBytes);
  parser_->body_limit(kMaxBodyBytes);
  SetDeadline(deadline);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code error, std::size_t) { self->OnHead(error); });
}

void Connection::OnHead(error_code error) {
  if (state_ == State::kClosed) return;
  if (error) return Refuse(error);
  if (RequestLineTooLong()) return Answer(PageAnswer{.status = 414});
  if (parser_->is_done()) return OnRequest(error);
  SetDeadline(Clock::now() + kBodyTimeout);
  if (!boost::beast::iequals(parser_->get()[http::field::expect], "100-continue")) return ReadBody();
  boost::asio::async_write(socket_, boost::asio::buffer(kContinue.data(), kContinue.size()),
                           [self = shared_from_this()](error_code error, std::size_t) {
                             if (self->state_ == State::kClosed) return;
                             if (error) return self->Close();
                             self->ReadBody();
                           });
}

void Connection::ReadBody() {
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](error_code error, std::size_t) { self->OnRequest(error); });
}

void Connection::OnRequest(error_code error) {
  if (state_ == State::kClosed) return;
  if (error) return Refuse(error);
  state_ = State::kWorking;
  const http::request<http::string_body>& request = parser_->get();
  keep_alive_ = request.keep_alive() && requests_ + 1 < kKeepAliveRequests;
  std::variant<PageAnswer, ProfileToTake, SymbolsToLookUp> routed =
      Route({View(request.method_string()), View(request.target()), request.body(), remote_addr_}, context_.trace,
            context_.default_profile);
  if (const ProfileToTake* profile = std::get_if<ProfileToTake>(&routed)) {
    return StartProfile(profile->duration);
  }
  if (SymbolsToLookUp* lookup = std::get_if<SymbolsToLookUp>(&routed)) {
    return LookUpSymbols(std::move(lookup->addresses));
  }
  Answer(std::get<PageAnswer>(std::move(routed)));
}

void Connection::Refuse(error_code error) {
  int status = 400;
  if (error == http::error::header_limit || error == http::error::buffer_overflow) {
    status = RequestLineTooLong() ? 414 : 400;
  } else if (error == http::error::body_limit) {
    status = 413;
  } else if (error.category() != make_error_code(http::error::bad_method).category() ||
             error == http::error::end_of_stream || error == http::error::partial_message) {
    // Gone, cut at a deadline, or left in the middle: nobody to answer.
    return Close();
  }
  Answer(PageAnswer{.status = status});
}

bool Connection::RequestLineTooLong() const {
  // The parser takes the request line out of the buffer once it is whole.
  const http::request<http::string_body>& request = parser_->get();
  if (!request.target().empty()) {
    // Method, space, target, space, "HTTP/1.1", CRLF.
    return request.method_string().size() + request.target().size() + 12 > kMaxRequestLineBytes;
  }
  const std::string_view received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const std::size_t end = received.find("\r\n");
  return (end == std::string_view::npos ? received.size() : end + 2) > kMaxRequestLineBytes;
}

void Connection::Answer(PageAnswer answer) {
  state_ = State::kWriting;
  waiting_since_ = Clock::now();
  const bool head = parser_->is_header_done() && parser_->get().method() == http::verb::head;
  response_.emplace();
  http::response<http::string_body>& response = *response_;
  response.version(11);
  response.result(static_cast<unsigned>(answer.status));
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  // Error texts may quote the query; keep browsers from reading them as markup.
  response.set("X-Content-Type-Options", "nosniff");
  if (keep_alive_) {
    response.set("Keep-Alive", absl::StrCat("timeout=", kKeepAliveIdle.count(), ", max=", kKeepAliveRequests));
  } else {
    response.set(http::field::connection, "close");
  }
  response.body() = std::move(answer.body);
  response.prepare_payload();
  if (head) response.body().clear();  // the length stays in the head
  ++requests_;
  SetDeadline(Clock::now() + kWriteTimeout);
  http::async_write(socket_, response, [self = shared_from_this()](error_code error, std::size_t) {
    if (self->state_ == State::kClosed) return;
    if (error) return self->Close();
    self->response_.reset();
    self->ReleasePage();
    if (self->keep_alive_) return self->AwaitNextRequest();
    self->Linger();
  });
}

void Connection::Linger() {
  state_ = State::kLingering;
  waiting_since_ = Clock::now();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  SetDeadline(Clock::now() + kLinger);
  Drain();
}

void Connection::Drain() {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code error, std::size_t) {
    if (self->state_ == State::kClosed) return;
    if (error) return self->Close();  // the client's end, or the deadline
    self->Drain();
  });
}

void Connection::LookUpSymbols(std::string addresses) {
  SetDeadline(Clock::now() + kLookupTimeout);
  // The page comes on the look-ups' thread and is handed back to this one.
  absl::Status queued = context_.symbols->Resolve(
      std::move(addresses),
      [connection = weak_from_this(), executor = socket_.get_executor()](absl::StatusOr<std::string> page) {
        boost::asio::post(executor, [connection, page = std::move(page)]() mutable {
          if (std::shared_ptr<Connection> self = connection.lock()) self->OnSymbolPage(std::move(page));
        });
      });
  if (!queued.ok()) Answer(SymbolAnswer(queued));
}

void Connection::OnSymbolPage(absl::StatusOr<std::string> page) {
  if (state_ == State::kClosed) return;  // at the look-up's deadline, or by the listener
  if (page.ok()) {
    if (context_.symbol_pages_held + page->size() > context_.symbol_pages_bytes) {
      return Answer(
          SymbolAnswer(absl::UnavailableError(absl::StrCat("symbol look-ups are busy (", context_.symbol_pages_held,
                                                           " bytes of pages wait for their clients); try again"))));
    }
    page_bytes_ = page->size();
    context_.symbol_pages_held += page_bytes_;
  }
  Answer(SymbolAnswer(std::move(page)));
}

void Connection::ReleasePage() {
  context_.symbol_pages_held -= page_bytes_;
  page_bytes_ = 0;
}

void Connection::StartProfile(absl::Duration duration) {
  absl::StatusOr<std::unique_ptr<CpuProfile>> profile = CpuProfile::Start();
  if (!profile.ok()) return Answer(ProfileAnswer(profile.status()));
  profile_ = *std::move(profile);
  profile_end_ = Clock::now() + absl::ToChronoNanoseconds(duration);
  // The profile takes as long as it was asked to; only the client's
  // hang-up or the listener's stop cut it short.
  deadline_.expires_at(Clock::time_point::max());
  WaitForProfile();
}

void Connection::WaitForProfile() {
  profile_tick_.expires_at(std::min(profile_end_, Clock::now() + kClientCheckInterval));
  profile_tick_.async_wait([self = shared_from_this()](error_code error) {
    if (error || self->state_ == State::kClosed) return;
    switch (ClientState(self->socket_.native_handle())) {
      case Client::kGone:
        return self->Close();
      case Client::kSendingClosed:
        if (!self->client_asked_ && !self->AskWhetherClientIsThere()) return self->Close();
        break;
      case Client::kThere:
        break;
    }
    if (Clock::now() < self->profile_end_) return self->WaitForProfile();
    absl::StatusOr<std::string> bytes = self->profile_->Finish();
    self->profile_.reset();
    self->Answer(ProfileAnswer(bytes));
  });
}

bool Connection::AskWhetherClientIsThere() {
  client_asked_ = true;
  if (parser_->get().version() < 11) return true;  // may not be sent an interim answer
  // Nothing else is being sent while the profile runs, so the few bytes go
  // into the socket's empty buffer at once.
  const ssize_t sent = send(socket_.native_handle(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent == static_cast<ssize_t>(kContinue.size());
}

}  // namespace diagnostics
