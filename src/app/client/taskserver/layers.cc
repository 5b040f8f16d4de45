/*
 * Runs each task-server call through a fixed chain of steps. Invoke works out the deadline, copies
 * the context's metadata into a header and hands it to Recovering. Recovering wraps Breaking,
 * which wraps Signing, which wraps Sending, each calling the next. InvokeAsync takes the same
 * steps through StartLayers and Finish on a shared AsyncCall, and Finish records the outcome and
 * reports it once. Breakers are kept one per method in a map guarded by mu_ and are made at first
 * use; only outcome codes 500, 503 and 504 count against them.
 */
#include "app/client/taskserver/layers.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <grpcpp/client_context.h>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "app/client/taskserver/errors.h"
#include "module/jwt/jwt.h"

namespace taskserver {

namespace {

// Caps the frames asked of backtrace; the text is cut separately at kMaxStackBytes.
constexpr int kMaxStackFrames = 256;

// The stack of the point where the exception is caught; C++ keeps no trace of
// where it was thrown.
std::string StackTrace() {
  void* frames[kMaxStackFrames];
  int count = backtrace(frames, kMaxStackFrames);
  // backtrace_symbols returns one malloc'd block, released by the free below; when it returns
  // null, each frame prints as "?".
  char** symbols = backtrace_symbols(frames, count);
  std::string trace;
  // The size test runs before each append, so the last symbol can push the text past the limit;
  // the resize below trims it.
  for (int i = 0; i < count && trace.size() < kMaxStackBytes; ++i) {
    absl::StrAppend(&trace, symbols != nullptr ? symbols[i] : "?", "\n");
  }
  std::free(symbols);
  if (trace.size() > kMaxStackBytes) trace.resize(kMaxStackBytes);
  return trace;
}

bool IsPrintableAscii(char c) { return c >= 0x20 && c <= 0x7e; }

// An empty value is quoted so that it shows as key="" rather than a bare key=.
bool NeedsQuotes(std::string_view value) {
  return value.empty() || std::any_of(value.begin(), value.end(),
                                      [](char c) { return !IsPrintableAscii(c) || c == ' ' || c == '"' || c == '='; });
}

absl::Status InvalidMetadata(std::string detail) { return RpcError(absl::InternalError(std::move(detail))); }

}  // namespace

// A layer error's own code wins over the mapping, so the breaker's refusal reports its own code.
// Otherwise, kDeadlineExceeded maps to 504, which counts as a failure, while kCancelled maps to
// 499 and does not.
int OutcomeCode(const absl::Status& status) {
  if (std::optional<int> code = LayerErrorCode(status)) return *code;
  switch (status.code()) {
    case absl::StatusCode::kOk:
      return 200;
    case absl::StatusCode::kCancelled:
      return 499;
    case absl::StatusCode::kInvalidArgument:
    case absl::StatusCode::kFailedPrecondition:
    case absl::StatusCode::kOutOfRange:
      return 400;
    case absl::StatusCode::kDeadlineExceeded:
      return 504;
    case absl::StatusCode::kNotFound:
      return 404;
    case absl::StatusCode::kAlreadyExists:
    case absl::StatusCode::kAborted:
      return 409;
    case absl::StatusCode::kPermissionDenied:
      return 403;
    case absl::StatusCode::kResourceExhausted:
      return 429;
    case absl::StatusCode::kUnimplemented:
      return 501;
    case absl::StatusCode::kUnavailable:
      return 503;
    case absl::StatusCode::kUnauthenticated:
      return 401;
    default:
      return 500;
  }
}

// Every other code, 4xx and 501 included, is recorded as a success by Breaking and Finish.
bool CountsAsFailure(int code) { return code == 500 || code == 503 || code == 504; }

// The key is checked as given; Outgoing lowers it first. The key is hex-escaped in the message
// because it may hold unprintable bytes, and the value is never echoed.
absl::Status CheckMetadata(std::string_view key, std::string_view value) {
  if (!rpc::IsValidMetadataKey(key)) {
    return InvalidMetadata(
        absl::StrCat("metadata key \"", absl::CHexEscape(std::string(key)), "\" is not a valid header name"));
  }
  if (!rpc::IsValidMetadataValue(key, value)) {
    return InvalidMetadata(
        absl::StrCat("metadata \"", std::string(key), "\" holds a value that is not printable ASCII"));
  }
  return absl::OkStatus();
}

// StderrLine("ERROR", {{"msg", "bad thing"}, {"req", ""}}) gives ERROR msg="bad thing" req="" and
// a newline: the blank and the empty value both force quotes.
std::string StderrLine(std::string_view level,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string line(level);
  for (const auto& [key, value] : fields) {
    absl::StrAppend(&line, " ", std::string(key), "=");
    if (NeedsQuotes(value)) {
      // CEscape turns newlines, quotes and other unprintable bytes into escapes, so the entry
      // stays on one line.
      absl::StrAppend(&line, "\"", absl::CEscape(std::string(value)), "\"");
    } else {
      absl::StrAppend(&line, std::string(value));
    }
  }
  line.push_back('\n');
  return line;
}

LayeredInvoker::LayeredInvoker(Options options, std::unique_ptr<HealthWatch> health)
    : options_(std::move(options)), health_(std::move(health)) {}

absl::Status LayeredInvoker::Invoke(std::string_view method, const rpc::CallContext& context,
                                    const google::protobuf::Message& request, rpc::Send send) {
  // The system clock gives the deadline and the reported start; the steady clock measures the
  // duration, so wall-clock jumps do not skew it.
  const auto started = std::chrono::system_clock::now();
  const auto started_steady = std::chrono::steady_clock::now();
  auto deadline = started + options_.timeout;
  // The caller's deadline can only shorten the call. With a 5 s timeout, a caller deadline 2 s
  // away wins, while one 10 s away leaves 5 s.
  if (context.deadline && *context.deadline < deadline) deadline = *context.deadline;

  // A mutable copy, since AddToken edits it.
  rpc::Metadata header = rpc::AllEntries(context);
  absl::Status status = Recovering(method, header, deadline, request, send);

  // Called after Recovering returns, so the observer also sees breaker refusals and recovered
  // exceptions.
  if (options_.on_call) {
    options_.on_call(method, started, std::chrono::steady_clock::now() - started_steady, status);
  }
  return status;
}

absl::Status LayeredInvoker::Recovering(std::string_view method, rpc::Metadata& header,
                                        std::chrono::system_clock::time_point deadline,
                                        const google::protobuf::Message& request, rpc::Send send) {
  std::string what;
  try {
    return Breaking(method, header, deadline, send);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // The caller gets only the generic status; the exception text, the request and the stack go to
  // standard error.
  WriteRecovered(what, request);
  return LayerError(kUnknownErrorCode, kUnknownReason, kRecoveredMessage);
}

void LayeredInvoker::WriteRecovered(const std::string& what, const google::protobuf::Message& request) {
  // The stack is taken here, in the catching frame, not where the exception was thrown.
  std::string line = StderrLine("ERROR", {{"msg", what}, {"req", request.ShortDebugString()}, {"stack", StackTrace()}});
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// One asynchronous call as it passes the layers.
struct LayeredInvoker::AsyncCall {
  // An owned copy, because the method view passed to InvokeAsync may not outlive the call.
  std::string method;
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::time_point started_steady;
  // Consumed by Finish, which moves it out.
  rpc::Done done;
  // Set once the breaker let the call through: it then records the outcome.
  breaker::Breaker* breaker = nullptr;
  // Finish's exchange lets only the first completion record the outcome and call done; any later
  // one returns without effect.
  std::atomic<bool> finished{false};
};

void LayeredInvoker::InvokeAsync(std::string_view method, const rpc::CallContext& context,
                                 const google::protobuf::Message& request, rpc::SendAsync send, rpc::Done done) {
  // Shared so that the completion lambda in StartLayers keeps the call alive after InvokeAsync
  // returns.
  auto call = std::make_shared<AsyncCall>();
  call->method = std::string(method);
  call->started = std::chrono::system_clock::now();
  call->started_steady = std::chrono::steady_clock::now();
  call->done = std::move(done);
  auto deadline = call->started + options_.timeout;
  if (context.deadline && *context.deadline < deadline) deadline = *context.deadline;

  std::string what;
  try {
    // Only exceptions thrown while StartLayers runs are caught here, not ones thrown later from
    // the completion callback.
    StartLayers(call, rpc::AllEntries(context), deadline, std::move(send));
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  WriteRecovered(what, request);
  // If StartLayers had set the breaker before the throw, Finish records this 500 there as a
  // failure.
  Finish(*call, LayerError(kUnknownErrorCode, kUnknownReason, kRecoveredMessage));
}

void LayeredInvoker::StartLayers(const std::shared_ptr<AsyncCall>& call, rpc::Metadata header,
                                 std::chrono::system_clock::time_point deadline, rpc::SendAsync send) {
  // The breaker is checked first, so a refused call is never signed or sent. call->breaker stays
  // null on refusal, because Allow has already counted it as a failure.
  breaker::Breaker& breaker = BreakerFor(call->method);
  if (!breaker.Allow()) {
    Finish(*call, LayerError(kUnavailableCode, kBreakerReason, kBreakerMessage));
    return;
  }
  // Set only after Allow succeeds, so every later outcome, including signing and health failures,
  // is recorded.
  call->breaker = &breaker;

  if (absl::Status signed_ = AddToken(header); !signed_.ok()) {
    Finish(*call, signed_);
    return;
  }
  if (health_ != nullptr) {
    // AdmitNow does not wait for a first health report; the synchronous path calls Admit with the
    // deadline instead.
    if (absl::Status admitted = health_->AdmitNow(); !admitted.ok()) {
      Finish(*call, RpcError(admitted));
      return;
    }
  }
  if (options_.before_send) options_.before_send(call->method);
  absl::StatusOr<rpc::CallContext> outgoing = Outgoing(header, deadline);
  if (!outgoing.ok()) {
    Finish(*call, outgoing.status());
    return;
  }
  // The entries passed the check above, which is gRPC's own rule, so the
  // context is always prepared.
  rpc::StartPrepared(*outgoing, std::move(send),
                     [this, call](absl::Status status) { Finish(*call, RpcError(status)); });
}

void LayeredInvoker::Finish(AsyncCall& call, absl::Status status) {
  if (call.finished.exchange(true)) return;
  if (call.breaker != nullptr) {
    if (CountsAsFailure(OutcomeCode(status))) {
      call.breaker->MarkFailure();
    } else {
      call.breaker->MarkSuccess();
    }
  }
  if (options_.on_call) {
    options_.on_call(call.method, call.started, std::chrono::steady_clock::now() - call.started_steady, status);
  }
  std::move(call.done)(std::move(status));
}

absl::Status LayeredInvoker::Breaking(std::string_view method, rpc::Metadata& header,
                                      std::chrono::system_clock::time_point deadline, rpc::Send send) {
  // The breaker is checked before Signing, so a refused call gets no token.
  breaker::Breaker& breaker = BreakerFor(method);
  if (!breaker.Allow()) return LayerError(kUnavailableCode, kBreakerReason, kBreakerMessage);

  // A call that ends in an exception still counts, as a failure: recovery
  // turns it into a 500.
  struct Outcome {
    breaker::Breaker& breaker;
    bool recorded = false;
    // Runs during unwinding when Signing throws, because recorded is still false; it marks the
    // failure before Recovering catches the exception.
    ~Outcome() {
      if (!recorded) breaker.MarkFailure();
    }
  } outcome{breaker};

  absl::Status status = Signing(method, header, deadline, send);
  // Set before marking, so that the guard does not record the outcome a second time.
  outcome.recorded = true;
  if (CountsAsFailure(OutcomeCode(status))) {
    breaker.MarkFailure();
  } else {
    breaker.MarkSuccess();
  }
  return status;
}

absl::Status LayeredInvoker::Signing(std::string_view method, rpc::Metadata& header,
                                     std::chrono::system_clock::time_point deadline, rpc::Send send) {
  if (absl::Status signed_ = AddToken(header); !signed_.ok()) return signed_;
  return Sending(method, header, deadline, send);
}

absl::Status LayeredInvoker::Sending(std::string_view method, const rpc::Metadata& header,
                                     std::chrono::system_clock::time_point deadline, rpc::Send send) {
  if (health_ != nullptr) {
    if (absl::Status admitted = health_->Admit(deadline); !admitted.ok()) return RpcError(admitted);
  }
  if (options_.before_send) options_.before_send(method);
  absl::StatusOr<rpc::CallContext> outgoing = Outgoing(header, deadline);
  if (!outgoing.ok()) return outgoing.status();

  // Lives on this frame for the whole synchronous send.
  grpc::ClientContext grpc_context;
  // A refusal by Prepare becomes the same Internal metadata error as a failed CheckMetadata.
  if (absl::Status prepared = rpc::Prepare(*outgoing, grpc_context); !prepared.ok()) {
    return InvalidMetadata(std::string(prepared.message()));
  }
  return RpcError(send(grpc_context));
}

absl::Status LayeredInvoker::AddToken(rpc::Metadata& header) const {
  // A fresh token is signed on every call.
  absl::StatusOr<std::string> token = jwt::Sign(options_.token);
  if (!token.ok()) {
    return LayerError(kUnknownErrorCode, kUnknownReason, std::string(token.status().message()));
  }
  std::string value = absl::StrCat("Bearer ", *token);
  // The header holds one authorization entry: the token replaces any other.
  std::erase_if(header, [](const auto& entry) { return absl::EqualsIgnoreCase(entry.first, kAuthorizationKey); });
  header.emplace_back(kAuthorizationKey, std::move(value));
  return absl::OkStatus();
}

absl::StatusOr<rpc::CallContext> LayeredInvoker::Outgoing(const rpc::Metadata& header,
                                                          std::chrono::system_clock::time_point deadline) {
  rpc::CallContext outgoing;
  outgoing.deadline = deadline;
  for (const auto& [key, value] : header) {
    // Keys are lowered before the check, so "Authorization" goes out as "authorization".
    std::string lower = absl::AsciiStrToLower(key);
    // gRPC aborts the process on an entry it refuses; fail this call instead.
    if (absl::Status valid = CheckMetadata(lower, value); !valid.ok()) return valid;
    outgoing.metadata.emplace_back(std::move(lower), value);
  }
  return outgoing;
}

// mu_ guards only the map; each Breaker has its own lock. The returned reference stays valid
// because the unique_ptr target never moves and entries are never removed.
breaker::Breaker& LayeredInvoker::BreakerFor(std::string_view method) {
  absl::MutexLock lock(&mu_);
  // operator[] inserts an empty slot on the first lookup of a method.
  std::unique_ptr<breaker::Breaker>& slot = breakers_[std::string(method)];
  if (!slot) {
    slot = std::make_unique<breaker::Breaker>(options_.breaker_clock, options_.breaker_random);
  }
  return *slot;
}

}  // namespace taskserver
