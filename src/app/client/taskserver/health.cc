#include "app/client/taskserver/health.h"

#include <algorithm>
#include <utility>

#include "module/concurrency/std_lockable.h"

namespace taskserver {

namespace health = grpc::health::v1;

namespace {

using Steady = std::chrono::steady_clock;

// The pause before a stream that ended is opened again, so a server that
// keeps ending them is not asked again and again: it doubles while streams
// fail without a report. A server without the health service is asked again
// now and then, in case a new one has taken its place.
constexpr std::chrono::seconds kFirstRewatchPause{1};
constexpr std::chrono::seconds kLongestRewatchPause{16};
constexpr std::chrono::seconds kNotOfferedRewatchPause{30};
constexpr char kThreadName[] = "health watch";

}  // namespace

HealthWatch::HealthWatch(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(health::Health::NewStub(channel_)) {
  if (!spawner_.Spawn(kThreadName, [this] { Watch(); }).ok()) SetReport(Report::kNotOffered);
}

HealthWatch::~HealthWatch() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    changed_.notify_all();
    if (stream_ != nullptr) stream_->TryCancel();
  }
  spawner_.WaitIdle();
}

template <class Ready>
bool HealthWatch::WaitUntil(Steady::time_point deadline, Ready ready) {
  concurrency::StdLockable lockable(mu_);
  while (!ready() && Steady::now() < deadline) changed_.wait_until(lockable, deadline);
  return ready();
}

void HealthWatch::SetReport(Report report) {
  absl::MutexLock lock(&mu_);
  report_ = report;
  changed_.notify_all();
}

void HealthWatch::Watch() {
  std::chrono::seconds pause = kFirstRewatchPause;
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
    bool reported = false;
    while (stream->Read(&response)) {
      reported = true;
      SetReport(response.status() == health::HealthCheckResponse::SERVING ? Report::kServing : Report::kNotServing);
    }
    const grpc::Status ended = stream->Finish();

    absl::MutexLock lock(&mu_);
    stream_ = nullptr;
    if (stopping_) return;
    // A server without the health service counts as healthy; any other end
    // holds calls back until a new stream reports.
    const bool not_offered = ended.error_code() == grpc::StatusCode::UNIMPLEMENTED;
    std::chrono::seconds wait = kNotOfferedRewatchPause;
    if (not_offered) {
      report_ = Report::kNotOffered;
      pause = kFirstRewatchPause;
    } else {
      report_ = Report::kFailed;
      failure_ = ended.error_message().empty() ? "the stream ended" : ended.error_message();
      if (reported) pause = kFirstRewatchPause;
      wait = pause;
      pause = std::min(pause * 2, kLongestRewatchPause);
    }
    changed_.notify_all();
    if (WaitUntil(Steady::now() + wait, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_; })) {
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
      const auto left = std::max<std::chrono::system_clock::duration>(deadline - std::chrono::system_clock::now(), {});
      WaitUntil(Steady::now() + std::min<Steady::duration>(kFirstReportWait, left),
                [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return report_ != Report::kNone; });
    }
  }
  return Admitted();
}

absl::Status HealthWatch::AdmitNow() {
  absl::MutexLock lock(&mu_);
  return Admitted();
}

absl::Status HealthWatch::Admitted() const {
  if (report_ == Report::kNotServing) return absl::UnavailableError(kNotServingMessage);
  if (report_ == Report::kFailed) return absl::UnavailableError(kWatchFailedMessage + failure_);
  return absl::OkStatus();
}

}  // namespace taskserver
