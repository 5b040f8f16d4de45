#include "app/client/taskserver/health.h"

#include <algorithm>
#include <utility>

#include "absl/time/time.h"

namespace taskserver {

namespace health = grpc::health::v1;

namespace {

// The pause before a stream that ended is opened again, so a server that
// keeps ending them is not asked again and again; a server without the
// health service is asked again now and then, in case a new one has taken
// its place.
constexpr absl::Duration kRewatchPause = absl::Seconds(1);
constexpr absl::Duration kNotOfferedRewatchPause = absl::Seconds(30);

}  // namespace

HealthWatch::HealthWatch(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(health::Health::NewStub(channel_)) {
  if (!spawner_.Spawn([this] { Watch(); }).ok()) SetReport(Report::kNotOffered);
}

HealthWatch::~HealthWatch() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    if (stream_ != nullptr) stream_->TryCancel();
  }
  while (!spawner_.WaitIdle(std::chrono::seconds(10))) {
  }
}

void HealthWatch::SetReport(Report report) {
  absl::MutexLock lock(&mu_);
  report_ = report;
}

void HealthWatch::Watch() {
  for (;;) {
    grpc::ClientContext context;
    // Waits for the connection instead of failing at once, so an
    // unreachable server costs no repeated calls.
    context.set_wait_for_ready(true);
    {
      absl::MutexLock lock(&mu_);
      if (stopping_) return;
      stream_ = &context;
    }
    std::unique_ptr<grpc::ClientReader<health::HealthCheckResponse>> stream =
        stub_->Watch(&context, health::HealthCheckRequest());
    health::HealthCheckResponse response;
    while (stream->Read(&response)) {
      SetReport(response.status() == health::HealthCheckResponse::SERVING ? Report::kServing
                                                                           : Report::kNotServing);
    }
    const grpc::Status ended = stream->Finish();

    absl::MutexLock lock(&mu_);
    stream_ = nullptr;
    // A server without the health service counts as healthy; any other end
    // leaves nothing known until the next stream reports.
    const bool not_offered = ended.error_code() == grpc::StatusCode::UNIMPLEMENTED;
    report_ = not_offered ? Report::kNotOffered : Report::kNone;
    auto stopping = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_; };
    if (mu_.AwaitWithTimeout(absl::Condition(&stopping),
                             not_offered ? kNotOfferedRewatchPause : kRewatchPause)) {
      return;
    }
  }
}

absl::Status HealthWatch::Admit(std::chrono::system_clock::time_point deadline) {
  absl::MutexLock lock(&mu_);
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

}  // namespace taskserver
