#include "app/client/taskserver/layers.h"

#include <execinfo.h>

#include <algorithm>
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

constexpr int kMaxStackFrames = 256;

// The stack of the point where the exception is caught; C++ keeps no trace of
// where it was thrown.
std::string StackTrace() {
  void* frames[kMaxStackFrames];
  int count = backtrace(frames, kMaxStackFrames);
  char** symbols = backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; i < count && trace.size() < kMaxStackBytes; ++i) {
    absl::StrAppend(&trace, symbols != nullptr ? symbols[i] : "?", "\n");
  }
  std::free(symbols);
  if (trace.size() > kMaxStackBytes) trace.resize(kMaxStackBytes);
  return trace;
}

bool IsPrintableAscii(char c) { return c >= 0x20 && c <= 0x7e; }

bool NeedsQuotes(std::string_view value) {
  return value.empty() || std::any_of(value.begin(), value.end(),
                                      [](char c) { return !IsPrintableAscii(c) || c == ' ' || c == '"' || c == '='; });
}

absl::Status InvalidMetadata(std::string detail) { return RpcError(absl::InternalError(std::move(detail))); }

}  // namespace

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

bool CountsAsFailure(int code) { return code == 500 || code == 503 || code == 504; }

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

std::string StderrLine(std::string_view level,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string line(level);
  for (const auto& [key, value] : fields) {
    absl::StrAppend(&line, " ", std::string(key), "=");
    if (NeedsQuotes(value)) {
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
  const auto started = std::chrono::system_clock::now();
  const auto started_steady = std::chrono::steady_clock::now();
  auto deadline = started + options_.timeout;
  if (context.deadline && *context.deadline < deadline) deadline = *context.deadline;

  rpc::Metadata header = context.metadata;
  absl::Status status = Recovering(method, header, deadline, request, send);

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
  std::string line = StderrLine("ERROR", {{"msg", what}, {"req", request.ShortDebugString()}, {"stack", StackTrace()}});
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return LayerError(kUnknownErrorCode, kUnknownReason, kRecoveredMessage);
}

absl::Status LayeredInvoker::Breaking(std::string_view method, rpc::Metadata& header,
                                      std::chrono::system_clock::time_point deadline, rpc::Send send) {
  breaker::Breaker& breaker = BreakerFor(method);
  if (!breaker.Allow()) return LayerError(kUnavailableCode, kBreakerReason, kBreakerMessage);

  // A call that ends in an exception still counts, as a failure: recovery
  // turns it into a 500.
  struct Outcome {
    breaker::Breaker& breaker;
    bool recorded = false;
    ~Outcome() {
      if (!recorded) breaker.MarkFailure();
    }
  } outcome{breaker};

  absl::Status status = Signing(method, header, deadline, send);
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
  absl::StatusOr<std::string> token = jwt::Sign(options_.token);
  if (!token.ok()) {
    return LayerError(kUnknownErrorCode, kUnknownReason, std::string(token.status().message()));
  }
  std::string value = absl::StrCat("Bearer ", *token);
  // The header holds one authorization entry: the token replaces any other.
  std::erase_if(header, [](const auto& entry) { return absl::EqualsIgnoreCase(entry.first, kAuthorizationKey); });
  header.emplace_back(kAuthorizationKey, std::move(value));
  return Sending(method, header, deadline, send);
}

absl::Status LayeredInvoker::Sending(std::string_view method, const rpc::Metadata& header,
                                     std::chrono::system_clock::time_point deadline, rpc::Send send) {
  if (health_ != nullptr) {
    if (absl::Status admitted = health_->Admit(deadline); !admitted.ok()) return RpcError(admitted);
  }
  if (options_.before_send) options_.before_send(method);

  rpc::CallContext outgoing;
  outgoing.deadline = deadline;
  for (const auto& [key, value] : header) {
    std::string lower = absl::AsciiStrToLower(key);
    // gRPC aborts the process on an entry it refuses; fail this call instead.
    if (absl::Status valid = CheckMetadata(lower, value); !valid.ok()) return valid;
    outgoing.metadata.emplace_back(std::move(lower), value);
  }

  grpc::ClientContext grpc_context;
  if (absl::Status prepared = rpc::Prepare(outgoing, grpc_context); !prepared.ok()) {
    return InvalidMetadata(std::string(prepared.message()));
  }
  return RpcError(send(grpc_context));
}

breaker::Breaker& LayeredInvoker::BreakerFor(std::string_view method) {
  absl::MutexLock lock(&mu_);
  std::unique_ptr<breaker::Breaker>& slot = breakers_[std::string(method)];
  if (!slot) {
    slot = std::make_unique<breaker::Breaker>(options_.breaker_clock, options_.breaker_random);
  }
  return *slot;
}

}  // namespace taskserver
