/*
 * A fake task server for tests: a gRPC server on the configured host and port, plaintext or TLS,
 * serving TaskRelease, ResultUpload and StatusReport of private_::Private and the standard health
 * service. Every call goes through Receive, which records it under mu_ with its metadata, deadline
 * and request, wakes waiters on changed_, runs options_.on_call and, for Private calls, returns
 * the failure set by FailWith. TaskRelease then answers with the reply built by SetTasks or
 * SetReply. Health answers follow health_, and each change bumps health_version_ so that open
 * Watch streams see it; Stop wakes every waiter and ends open calls.
 */
#include "fakes/task_server.h"

#include <utility>

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "proto/service/private/private_client.h"

namespace fakes {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

std::string HostPort(const std::string& host, int port) {
  const bool bare_ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return (bare_ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A call with no client deadline carries the infinite future of its clock; that case becomes
// nullopt rather than a far-off time point.
std::optional<std::chrono::system_clock::time_point> DeadlineOf(const grpc::ServerContext& context) {
  const gpr_timespec raw = context.raw_deadline();
  if (gpr_time_cmp(raw, gpr_inf_future(raw.clock_type)) == 0) return std::nullopt;
  return context.deadline();
}

// The failure of every health call while the server gives no status.
std::optional<grpc::Status> Refusal(Health health) {
  // Every other health value gives nullopt, so the caller goes on to answer with a status.
  if (health == Health::kNotOffered) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "the health service is not offered");
  }
  if (health == Health::kDenied) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kHealthDenied);
  return std::nullopt;
}

// A named service is unknown whatever the health; only the empty name, the server as a whole,
// reports SERVING or NOT_SERVING.
HealthCheckResponse::ServingStatus StatusOf(Health health, const std::string& service) {
  if (!service.empty()) return HealthCheckResponse::SERVICE_UNKNOWN;
  return health == Health::kServing ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
}

}  // namespace

class TaskServer::PrivateService final : public private_::Private::Service {
 public:
  explicit PrivateService(TaskServer& server) : server_(server) {}

  grpc::Status TaskRelease(grpc::ServerContext* context, const private_::TaskReleaseReq* request,
                           private_::TaskReleaseReply* reply) override {
    // The call is recorded even when it fails; a failure set by FailWith is returned with no reply
    // filled in.
    grpc::Status failure =
        server_.Receive(*context, std::string(private_::kTaskReleaseMethod), request->SerializeAsString(), false);
    if (!failure.ok()) return failure;
    *reply = server_.Reply();
    return grpc::Status::OK;
  }

  // The reply stays empty; the call's status is whatever Receive returns.
  grpc::Status ResultUpload(grpc::ServerContext* context, const private_::ResultUploadReq* request,
                            private_::Status* /*reply*/) override {
    return server_.Receive(*context, std::string(private_::kResultUploadMethod), request->SerializeAsString(), false);
  }

  grpc::Status StatusReport(grpc::ServerContext* context, const private_::StatusReportReq* request,
                            private_::Status* /*reply*/) override {
    return server_.Receive(*context, std::string(private_::kStatusReportMethod), request->SerializeAsString(), false);
  }

 private:
  TaskServer& server_;
};

class TaskServer::HealthService final : public grpc::health::v1::Health::Service {
 public:
  explicit HealthService(TaskServer& server) : server_(server) {}

  grpc::Status Check(grpc::ServerContext* context, const HealthCheckRequest* request,
                     HealthCheckResponse* response) override {
    // Recorded with is_health set, so it appears in HealthCalls and not in Calls; Receive returns
    // OK for health calls, so its status is not needed.
    server_.Receive(*context, kHealthCheckMethod, request->SerializeAsString(), true);
    const Health health = server_.health();
    if (std::optional<grpc::Status> refused = Refusal(health)) return *refused;
    // Check refuses a named service with NOT_FOUND, while Watch streams SERVICE_UNKNOWN for one.
    if (!request->service().empty()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    response->set_status(StatusOf(health, request->service()));
    return grpc::Status::OK;
  }

  // Sends the current status, then every change, until the client leaves or
  // the server stops. A switch to "not offered" or "denied" ends the stream
  // as a server giving no status would have answered.
  grpc::Status Watch(grpc::ServerContext* context, const HealthCheckRequest* request,
                     grpc::ServerWriter<HealthCheckResponse>* writer) override {
    // The status is read before the call is recorded, so a change made once
    // a test has seen this call reaches the stream as a change.
    uint64_t version = 0;
    Health health = Health::kNotOffered;
    {
      absl::MutexLock lock(&server_.mu_);
      version = server_.health_version_;
      health = server_.health_;
    }
    server_.Receive(*context, kHealthWatchMethod, request->SerializeAsString(), true);
    // Each turn writes the status last read; WaitForHealthChange updates version and health in
    // place, so a switch to a refusing state ends the stream on the next turn with that refusal.
    while (true) {
      if (std::optional<grpc::Status> refused = Refusal(health)) return *refused;
      HealthCheckResponse response;
      response.set_status(StatusOf(health, request->service()));
      // Write fails once the client has gone or the stream is closed.
      if (!writer->Write(response)) return grpc::Status::CANCELLED;
      if (!server_.WaitForHealthChange(*context, version, health)) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "watch ended");
      }
    }
  }

 private:
  TaskServer& server_;
};

// The initialiser of health_ reads options_, the member already moved in, not the moved-from
// argument.
TaskServer::TaskServer(Options options)
    : options_(std::move(options)),
      private_service_(std::make_unique<PrivateService>(*this)),
      health_service_(std::make_unique<HealthService>(*this)),
      health_(options_.health) {
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  // Setting either PEM switches the listener to TLS with that key and certificate pair.
  if (!options_.tls_cert_pem.empty() || !options_.tls_key_pem.empty()) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({options_.tls_key_pem, options_.tls_cert_pem});
    credentials = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  // gRPC sets SO_REUSEPORT by default, which would let a fixed port be taken
  // twice without an error.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // -1 removes the receive size limit, so large uploads are accepted.
  builder.SetMaxReceiveMessageSize(-1);
  // port_ is filled with the bound port when the server starts, which is how port 0 yields the
  // free port that was picked.
  builder.AddListeningPort(HostPort(options_.host, options_.port), credentials, &port_);
  builder.RegisterService(private_service_.get());
  builder.RegisterService(health_service_.get());
  server_ = builder.BuildAndStart();
  // A server that failed to build reports port 0.
  if (server_ == nullptr) port_ = 0;
}

TaskServer::~TaskServer() { Stop(); }

bool TaskServer::started() const { return server_ != nullptr; }

int TaskServer::port() const { return port_; }

std::string TaskServer::target() const { return HostPort(options_.host, port_); }

// Only the task_style list is replaced; other fields of a reply given to SetReply are kept.
void TaskServer::SetTasks(std::vector<private_::TaskStyle> tasks) {
  absl::MutexLock lock(&mu_);
  reply_.clear_task_style();
  for (private_::TaskStyle& task : tasks) *reply_.add_task_style() = std::move(task);
}

void TaskServer::SetReply(private_::TaskReleaseReply reply) {
  absl::MutexLock lock(&mu_);
  reply_ = std::move(reply);
}

void TaskServer::FailWith(grpc::StatusCode code, std::string message) {
  absl::MutexLock lock(&mu_);
  // Setting OK clears the failure and drops the message.
  failure_ = code == grpc::StatusCode::OK ? grpc::Status::OK : grpc::Status(code, std::move(message));
}

void TaskServer::SetHealth(Health health) {
  absl::MutexLock lock(&mu_);
  // An unchanged health leaves the version alone, so Watch streams send nothing new.
  if (health_ == health) return;
  health_ = health;
  ++health_version_;
  changed_.SignalAll();
}

// Private calls only, in the order they were received.
std::vector<ReceivedCall> TaskServer::Calls() const {
  absl::MutexLock lock(&mu_);
  std::vector<ReceivedCall> calls;
  for (const Entry& entry : calls_) {
    if (!entry.health) calls.push_back(entry.call);
  }
  return calls;
}

std::vector<ReceivedCall> TaskServer::HealthCalls() const {
  absl::MutexLock lock(&mu_);
  std::vector<ReceivedCall> calls;
  for (const Entry& entry : calls_) {
    if (entry.health) calls.push_back(entry.call);
  }
  return calls;
}

// Each recorded TaskRelease request is parsed back, keeping the order of arrival.
std::vector<private_::TaskReleaseReq> TaskServer::Releases() const {
  std::vector<private_::TaskReleaseReq> requests;
  for (const ReceivedCall& call : Calls()) {
    if (call.method != private_::kTaskReleaseMethod) continue;
    requests.emplace_back().ParseFromString(call.request);
  }
  return requests;
}

std::vector<private_::ResultUploadReq> TaskServer::Uploads() const {
  std::vector<private_::ResultUploadReq> requests;
  for (const ReceivedCall& call : Calls()) {
    if (call.method != private_::kResultUploadMethod) continue;
    requests.emplace_back().ParseFromString(call.request);
  }
  return requests;
}

// Health calls count too when `method` names one. Each signal from Receive, SetHealth or Stop
// triggers a recount; false means the deadline passed first.
bool TaskServer::WaitForCalls(std::string_view method, size_t count, std::chrono::milliseconds timeout) const {
  const absl::Time deadline = absl::Now() + absl::FromChrono(timeout);
  absl::MutexLock lock(&mu_);
  while (true) {
    size_t seen = 0;
    for (const Entry& entry : calls_) {
      if (entry.call.method == method) ++seen;
    }
    if (seen >= count) return true;
    if (changed_.WaitWithDeadline(&mu_, deadline)) return false;
  }
}

// stopped_ makes a second Stop, such as the destructor's after an explicit one, do nothing.
// stopping_ and the signal release Watch streams waiting in WaitForHealthChange, so Wait does not
// hang on them.
void TaskServer::Stop() {
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    changed_.SignalAll();
  }
  if (server_ != nullptr) {
    // Ends open calls at once; a grace period would only wait for idle
    // client connections to go away.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
}

grpc::Status TaskServer::Receive(const grpc::ServerContext& context, std::string method, std::string request,
                                 bool is_health) {
  ReceivedCall call;
  call.method = std::move(method);
  // Metadata comes as views into gRPC's buffers; it is copied into owned strings to outlive the
  // call.
  for (const auto& [key, value] : context.client_metadata()) {
    call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  call.deadline = DeadlineOf(context);
  call.received = std::chrono::system_clock::now();
  call.request = std::move(request);
  {
    absl::MutexLock lock(&mu_);
    calls_.push_back({call, is_health});
    changed_.SignalAll();
  }
  // The lock is released before the callback, so it may call SetHealth, FailWith or Calls without
  // deadlock; failure_ is read after it, so a FailWith in the callback already applies to this
  // call.
  if (options_.on_call) options_.on_call(*this, call);
  if (is_health) return grpc::Status::OK;
  absl::MutexLock lock(&mu_);
  return failure_;
}

private_::TaskReleaseReply TaskServer::Reply() const {
  absl::MutexLock lock(&mu_);
  return reply_;
}

Health TaskServer::health() const {
  absl::MutexLock lock(&mu_);
  return health_;
}

// version and health are read and written: they hold the last values sent, and are updated on a
// change.
bool TaskServer::WaitForHealthChange(const grpc::ServerContext& context, uint64_t& version, Health& health) const {
  absl::MutexLock lock(&mu_);
  while (true) {
    if (stopping_) return false;
    if (health_version_ != version) {
      version = health_version_;
      health = health_;
      return true;
    }
    // The sync API gives no wake-up on cancellation, so look at it now and then.
    if (context.IsCancelled()) return false;
    // Cancellation is noticed within about 50 ms; a health change or Stop wakes the wait at once
    // through changed_.
    changed_.WaitWithTimeout(&mu_, absl::Milliseconds(50));
  }
}

}  // namespace fakes
