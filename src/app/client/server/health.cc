#include "app/client/server/health.h"

#include <algorithm>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include "absl/time/time.h"

namespace server {

namespace health = grpc::health::v1;

namespace {

// The shortest time between two watches, so a server that keeps ending them
// is not asked again and again; a server without the health service is asked
// again now and then, in case a new one has taken its place.
constexpr std::chrono::seconds kRewatchInterval{1};
constexpr std::chrono::seconds kNotOfferedRewatchInterval{30};

}  // namespace

// One Watch call: every report it reads goes to the owner, and so does its end.
class HealthWatch::Watch : public grpc::ClientReadReactor<health::HealthCheckResponse> {
 public:
  Watch(HealthWatch& owner, health::Health::Stub& stub) : owner_(owner) {
    // Waits for the connection instead of failing at once, so an unreachable
    // server costs no repeated calls.
    context_.set_wait_for_ready(true);
    stub.async()->Watch(&context_, &request_, this);
    StartRead(&response_);
    StartCall();
  }

  void Cancel() { context_.TryCancel(); }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // OnDone follows
    owner_.OnReport(response_.status() == health::HealthCheckResponse::SERVING);
    StartRead(&response_);
  }

  void OnDone(const grpc::Status& status) override {
    owner_.OnEnded(status.error_code() == grpc::StatusCode::UNIMPLEMENTED);
  }

 private:
  HealthWatch& owner_;
  grpc::ClientContext context_;
  health::HealthCheckRequest request_;  // empty service name: the whole server
  health::HealthCheckResponse response_;
};

HealthWatch::HealthWatch(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(grpc::health::v1::Health::NewStub(channel_)) {
  absl::MutexLock lock(&mu_);
  StartLocked();
}

HealthWatch::~HealthWatch() {
  absl::MutexLock lock(&mu_);
  if (watch_ != nullptr && watching_) watch_->Cancel();
  auto ended = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !watching_; };
  mu_.Await(absl::Condition(&ended));
}

void HealthWatch::StartLocked() {
  watching_ = true;
  started_ = std::chrono::steady_clock::now();
  // A server found without the health service stays healthy until the new
  // watch says otherwise.
  if (report_ != Report::kNotOffered) report_ = Report::kNone;
  watch_.reset();  // the previous watch has ended: gRPC is done with it
  watch_ = std::make_unique<Watch>(*this, *stub_);
}

void HealthWatch::OnReport(bool serving) {
  absl::MutexLock lock(&mu_);
  report_ = serving ? Report::kServing : Report::kNotServing;
}

void HealthWatch::OnEnded(bool not_offered) {
  absl::MutexLock lock(&mu_);
  // A server without the health service counts as healthy; any other end
  // (a lost connection, a server going away) leaves nothing known until the
  // next watch reports.
  report_ = not_offered ? Report::kNotOffered : Report::kNone;
  watching_ = false;
}

absl::Status HealthWatch::Admit(std::chrono::system_clock::time_point deadline) {
  absl::MutexLock lock(&mu_);
  const auto since = std::chrono::steady_clock::now() - started_;
  if (!watching_ &&
      since >= (report_ == Report::kNotOffered ? kNotOfferedRewatchInterval : kRewatchInterval)) {
    StartLocked();
  }
  if (report_ == Report::kNone) {
    const grpc_connectivity_state state = channel_->GetState(/*try_to_connect=*/false);
    // Only a connection that is being set up, or is up, can bring a report
    // soon; calls on a failed one fail at once anyway.
    if (state == GRPC_CHANNEL_CONNECTING || state == GRPC_CHANNEL_READY || state == GRPC_CHANNEL_IDLE) {
      const auto wait = std::min<std::chrono::system_clock::duration>(
          kFirstReportWait, std::max<std::chrono::system_clock::duration>(
                                deadline - std::chrono::system_clock::now(), {}));
      auto reported = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return report_ != Report::kNone; };
      mu_.AwaitWithTimeout(absl::Condition(&reported), absl::FromChrono(wait));
    }
  }
  if (report_ == Report::kNotServing) return absl::UnavailableError(kNotServingMessage);
  return absl::OkStatus();
}

}  // namespace server
