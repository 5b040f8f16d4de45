/*
 * Runs a fake gRPC API over TLS with certificates for its host and extra names. It serves the
 * Reply list operations (on a thread pool, or on gRPC's callback threads), ImInterface's
 * GetSessions and Dynamic's DynSpace. A callback generic service receives every other method. Each
 * call is recorded (metadata, request bytes, time, peer) and counted under mu_, and WaitForCalls
 * waits on those counts. For the list and DynSpace operations, a wire answer set for the method
 * comes first, then a handler if one is set, then the next scripted page, and NOT_FOUND once the
 * script is empty.
 */
#include "fakes/app_api.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "proto/bilibili/app/dynamic/dynamic/dynamic.grpc.pb.h"
#include "proto/bilibili/im/im.grpc.pb.h"
#include "proto/bilibili/main/reply/reply.grpc.pb.h"
#include "support/test_certs.h"

namespace fakes {
namespace {

// Answers a call with the next answer of `script`, which it takes off;
// NOT_FOUND when none is left.
template <class Reply>
grpc::Status AnswerFromScript(std::deque<Answer<Reply>>& script, Reply* response) {
  // Scripted answers are consumed: after SetMainListPages({a, b}), the calls get a, b, then
  // NOT_FOUND.
  if (script.empty()) return grpc::Status(grpc::StatusCode::NOT_FOUND, kNoScriptedAnswer);
  Answer<Reply> answer = std::move(script.front());
  script.pop_front();
  // On a failed answer the response stays untouched, so only the status reaches the client.
  if (answer.status.ok()) *response = std::move(answer.reply);
  return answer.status;
}

// Answers a call of an operation that has a handler and a script: `pick`
// runs under `mu` and points at the two; the handler, when set, answers with
// no lock held, and the script otherwise.
template <class Request, class Reply, class Pick>
grpc::Status AnswerFromHandlerOrScript(absl::Mutex& mu, Pick pick, const Request& request, Reply* response) {
  std::function<grpc::Status(const Request&, Reply*)> handler;
  {
    // The handler is copied under the lock and run after it is released. absl::Mutex is not
    // reentrant, so a handler that calls a setter of the fake would otherwise deadlock. Script
    // answers, in contrast, are taken under the lock so two calls never get the same page.
    absl::MutexLock lock(&mu);
    auto [set, script] = pick();
    if (!*set) return AnswerFromScript(*script, response);
    handler = *set;
  }
  return handler(request, response);
}

// The requests that `calls` carried, decoded, in order.
template <class Request>
std::vector<Request> RequestsIn(const std::vector<AppApiCall>& calls) {
  std::vector<Request> requests;
  // The parse result is ignored, so a request that fails to parse appears as a partially filled
  // message.
  for (const AppApiCall& call : calls) requests.emplace_back().ParseFromString(call.request);
  return requests;
}

// The failure of a call that finds no answer of any kind.
constexpr char kNotServed[] = "not served by the fake";

// A generated service of which only the operations in `served` are answered
// by the subclass; every other one is left to GenericService.
template <class Generated>
class ServedInPart : public Generated {
 protected:
  ServedInPart(std::string_view service_name, std::initializer_list<std::string_view> served) {
    const google::protobuf::ServiceDescriptor* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service_name));
    // The generated service adds its methods in the schema's order.
    for (int i = 0; i < service->method_count(); ++i) {
      // Methods not listed are marked generic, so their calls go to the generic service registered
      // in AppApi's constructor instead of the generated handler's UNIMPLEMENTED. Index i must
      // match the generated service's own method order.
      if (std::find(served.begin(), served.end(), service->method(i)->name()) == served.end()) {
        this->MarkMethodGeneric(i);
      }
    }
  }
};

}  // namespace

// The two list operations of `Reply`, which Service or CallbackService
// answer; those set `api_`.
class AppApi::ServiceBase : public ServedInPart<reply::Reply::Service> {
 public:
  ServiceBase() : ServedInPart(reply::Reply::service_full_name(), {"MainList", "DetailList"}) {}

 protected:
  AppApi* api_ = nullptr;  // the fake that owns the service
};

// The list operations of `Reply`, each answered on a thread of the server's
// pool.
class AppApi::Service final : public ServiceBase {
 public:
  explicit Service(AppApi& api) { api_ = &api; }

  grpc::Status MainList(grpc::ServerContext* context, const reply::MainListReq* request,
                        reply::MainListReply* response) override {
    api_->Record(*context, kMainListMethod, *request);
    return api_->AnswerMainList(*request, response);
  }
  grpc::Status DetailList(grpc::ServerContext* context, const reply::DetailListReq* request,
                          reply::DetailListReply* response) override {
    api_->Record(*context, kDetailListMethod, *request);
    return api_->AnswerDetailList(*request, response);
  }
};

// The list operations of `Reply`, answered on gRPC's own threads
// (AppApiOptions::lists_on_grpc_threads).
class AppApi::CallbackService final
    : public reply::Reply::WithCallbackMethod_MainList<reply::Reply::WithCallbackMethod_DetailList<ServiceBase>> {
 public:
  explicit CallbackService(AppApi& api) { api_ = &api; }

  grpc::ServerUnaryReactor* MainList(grpc::CallbackServerContext* context, const reply::MainListReq* request,
                                     reply::MainListReply* response) override {
    api_->Record(*context, kMainListMethod, *request);
    // The response is already filled when the reactor finishes, so the callback version answers as
    // soon as the handler or script returns.
    return Finish(*context, api_->AnswerMainList(*request, response));
  }
  grpc::ServerUnaryReactor* DetailList(grpc::CallbackServerContext* context, const reply::DetailListReq* request,
                                       reply::DetailListReply* response) override {
    api_->Record(*context, kDetailListMethod, *request);
    return Finish(*context, api_->AnswerDetailList(*request, response));
  }

 private:
  static grpc::ServerUnaryReactor* Finish(grpc::CallbackServerContext& context, const grpc::Status& status) {
    grpc::ServerUnaryReactor* reactor = context.DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }
};

// GetSessions alone; the other operations of ImInterface keep the generated
// answer, UNIMPLEMENTED.
class AppApi::ImService final : public im::ImInterface::Service {
 public:
  explicit ImService(AppApi& api) : api_(api) {}

  grpc::Status GetSessions(grpc::ServerContext* context, const im::ReqGetSessions* request,
                           im::RspSessions* response) override {
    // The recorded call, metadata included, is what the handler receives, so a handler can inspect
    // headers as well as the request bytes.
    const AppApiCall call = api_.Record(*context, kGetSessionsMethod, *request);
    GetSessionsHandler handler;
    {
      absl::MutexLock lock(&api_.mu_);
      handler = api_.sessions_handler_;
    }
    // Without a handler, GetSessions succeeds with an empty response; wire answers are never
    // consulted for it.
    return handler ? handler(call, response) : grpc::Status::OK;
  }

 private:
  AppApi& api_;
};

// `DynSpace` alone; the other operations of `Dynamic` are left to
// GenericService.
class AppApi::DynamicService final : public ServedInPart<dynamic::Dynamic::Service> {
 public:
  explicit DynamicService(AppApi& api) : ServedInPart(dynamic::Dynamic::service_full_name(), {"DynSpace"}), api_(api) {}

  grpc::Status DynSpace(grpc::ServerContext* context, const dynamic::DynSpaceReq* request,
                        dynamic::DynSpaceRsp* response) override {
    api_.Record(*context, kDynSpaceMethod, *request);
    return api_.AnswerDynSpace(response);
  }

 private:
  AppApi& api_;
};

// Every call that no service above answers, by its full method name:
// recorded, then answered with the wire answer set for its method, or
// UNIMPLEMENTED. Runs on gRPC's own threads and never blocks.
class AppApi::GenericService final : public grpc::CallbackGenericService {
 public:
  explicit GenericService(AppApi& api) : api_(api) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    // Each reactor owns itself: it is created per call and deleted in OnDone.
    return new Unary(api_, *context);
  }

 private:
  // One unary call: reads the request, then writes the answer and ends.
  class Unary final : public grpc::ServerGenericBidiReactor {
   public:
    Unary(AppApi& api, grpc::GenericCallbackServerContext& context) : api_(api), context_(context) {
      // Reading starts at construction; OnReadDone runs once the single request message arrives or
      // the stream ends without one.
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
        return;
      }
      std::vector<grpc::Slice> slices;
      std::string request;
      // The request may arrive in several slices; they are joined into one string. If Dump fails,
      // the call is recorded with an empty request.
      if (request_.Dump(&slices).ok()) {
        for (const grpc::Slice& slice : slices) {
          request.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
        }
      }
      api_.Record(context_, context_.method(), std::move(request));
      std::optional<WireAnswer> answer = api_.WireAnswerFor(context_.method());
      if (!answer.has_value()) {
        Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNotServed));
        return;
      }
      if (!answer->status.ok()) {
        Finish(answer->status);
        return;
      }
      // reply_ is a member because the write is still in flight after this method returns; the
      // reactor keeps it alive until OnDone.
      grpc::Slice bytes(answer->reply);
      reply_ = grpc::ByteBuffer(&bytes, 1);
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }

    void OnDone() override { delete this; }

   private:
    AppApi& api_;
    grpc::GenericCallbackServerContext& context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
  };

  AppApi& api_;
};

struct AppApi::Scripts {
  std::deque<MainListAnswer> main_pages;
  // Detail pages are scripted per root comment id; an unscripted root gets an empty queue from
  // operator[] at call time, hence NOT_FOUND.
  std::map<int64_t, std::deque<DetailListAnswer>> detail_pages;
  std::deque<DynSpaceAnswer> space_pages;
};

std::optional<std::string> AppApiCall::Metadata(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

AppApi::AppApi(Options options) : options_(std::move(options)), scripts_(std::make_unique<Scripts>()) {
  std::vector<std::string> hosts = {options_.host};
  hosts.insert(hosts.end(), options_.names.begin(), options_.names.end());
  // The certificate covers `host` and each extra name, so the client can verify the server under
  // any of them. On failure error_ is set and no server starts.
  absl::StatusOr<testing_support::TestCertificates> certs = testing_support::MakeTestCertificates(hosts);
  if (!certs.ok()) {
    error_ = std::string(certs.status().message());
    return;
  }
  ca_pem_ = certs->ca_pem;

  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({certs->key_pem, certs->cert_pem});
  if (options_.lists_on_grpc_threads) {
    service_ = std::make_unique<CallbackService>(*this);
  } else {
    service_ = std::make_unique<Service>(*this);
  }
  im_service_ = std::make_unique<ImService>(*this);
  dynamic_service_ = std::make_unique<DynamicService>(*this);
  generic_service_ = std::make_unique<GenericService>(*this);
  grpc::ServerBuilder builder;
  int port = 0;
  // gRPC writes the port it actually bound into `port`, which differs from options_.port when that
  // is 0, and leaves 0 if binding failed.
  builder.AddListeningPort(options_.host + ":" + std::to_string(options_.port), grpc::SslServerCredentials(tls), &port);
  builder.RegisterService(service_.get());
  builder.RegisterService(im_service_.get());
  builder.RegisterService(dynamic_service_.get());
  builder.RegisterCallbackGenericService(generic_service_.get());
  server_ = builder.BuildAndStart();
  // A server built without a bound port is dropped, so Stop() then has nothing to shut down.
  if (server_ == nullptr || port == 0) {
    error_ = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
    server_.reset();
    return;
  }
  port_ = port;
}

AppApi::~AppApi() { Stop(); }

void AppApi::Stop() {
  if (server_ != nullptr) {
    // Calls still running after one second are cancelled. Wait() returns only once every handler
    // is done, so the services, which the server uses, outlive it.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
  }
}

std::string AppApi::target() const { return options_.host + ":" + std::to_string(port_); }

void AppApi::SetMainListPages(std::vector<MainListAnswer> pages) {
  absl::MutexLock lock(&mu_);
  scripts_->main_pages.assign(std::make_move_iterator(pages.begin()), std::make_move_iterator(pages.end()));
}

void AppApi::SetDetailListPages(int64_t root, std::vector<DetailListAnswer> pages) {
  absl::MutexLock lock(&mu_);
  scripts_->detail_pages[root].assign(std::make_move_iterator(pages.begin()), std::make_move_iterator(pages.end()));
}

void AppApi::SetMainListHandler(MainListHandler handler) {
  absl::MutexLock lock(&mu_);
  main_handler_ = std::move(handler);
}

void AppApi::SetDetailListHandler(DetailListHandler handler) {
  absl::MutexLock lock(&mu_);
  detail_handler_ = std::move(handler);
}

void AppApi::SetGetSessionsHandler(GetSessionsHandler handler) {
  absl::MutexLock lock(&mu_);
  sessions_handler_ = std::move(handler);
}

void AppApi::SetWireAnswer(std::string method, WireAnswer answer) {
  absl::MutexLock lock(&mu_);
  // A later answer for the same method replaces the earlier one. Wire answers are never consumed
  // and take precedence over handlers and scripts.
  wire_answers_.insert_or_assign(std::move(method), std::move(answer));
}

std::optional<WireAnswer> AppApi::WireAnswerFor(std::string_view method) const {
  absl::MutexLock lock(&mu_);
  auto it = wire_answers_.find(method);
  if (it == wire_answers_.end()) return std::nullopt;
  return it->second;
}

std::optional<grpc::Status> AppApi::AnswerFromWire(std::string_view method, google::protobuf::Message* response) const {
  std::optional<WireAnswer> answer = WireAnswerFor(method);
  if (!answer.has_value()) return std::nullopt;
  // A failed status is returned without parsing the bytes. A successful one must parse as the
  // operation's reply, or the client gets INTERNAL.
  if (answer->status.ok() && !response->ParseFromString(answer->reply)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "the wire answer is no reply of the operation");
  }
  return answer->status;
}

AppApiCall AppApi::Record(const grpc::ServerContextBase& context, std::string method,
                          const google::protobuf::Message& request) {
  return Record(context, std::move(method), request.SerializeAsString());
}

AppApiCall AppApi::Record(const grpc::ServerContextBase& context, std::string method, std::string request) {
  AppApiCall call;
  call.method = std::move(method);
  for (const auto& [key, value] : context.client_metadata()) {
    call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  call.request = std::move(request);
  // Metadata, time and peer are gathered before taking mu_, keeping the locked section short.
  call.received = std::chrono::system_clock::now();
  call.peer = context.peer();
  absl::MutexLock lock(&mu_);
  // Counts grow even when record_calls is off, so CallCount and WaitForCalls work for long runs
  // that keep no call list.
  ++call_counts_[call.method];
  if (options_.record_calls) calls_.push_back(call);
  return call;
}

grpc::Status AppApi::AnswerMainList(const reply::MainListReq& request, reply::MainListReply* response) {
  if (std::optional<grpc::Status> wire = AnswerFromWire(kMainListMethod, response)) return *wire;
  return AnswerFromHandlerOrScript(
      mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return std::pair(&main_handler_, &scripts_->main_pages); },
      request, response);
}

grpc::Status AppApi::AnswerDetailList(const reply::DetailListReq& request, reply::DetailListReply* response) {
  if (std::optional<grpc::Status> wire = AnswerFromWire(kDetailListMethod, response)) return *wire;
  return AnswerFromHandlerOrScript(
      mu_,
      [this, &request]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        // The script is chosen by the request's root, so each thread of replies pages through its
        // own queue.
        return std::pair(&detail_handler_, &scripts_->detail_pages[request.root()]);
      },
      request, response);
}

void AppApi::SetDynSpacePages(std::vector<DynSpaceAnswer> pages) {
  absl::MutexLock lock(&mu_);
  scripts_->space_pages.assign(std::make_move_iterator(pages.begin()), std::make_move_iterator(pages.end()));
}

grpc::Status AppApi::AnswerDynSpace(dynamic::DynSpaceRsp* response) {
  if (std::optional<grpc::Status> wire = AnswerFromWire(kDynSpaceMethod, response)) return *wire;
  absl::MutexLock lock(&mu_);
  // DynSpace has no handler; the wire answer and then the script are the only sources.
  return AnswerFromScript(scripts_->space_pages, response);
}

std::vector<dynamic::DynSpaceReq> AppApi::DynSpaceRequests() const {
  return RequestsIn<dynamic::DynSpaceReq>(CallsOf(kDynSpaceMethod));
}

std::vector<AppApiCall> AppApi::Calls() const {
  absl::MutexLock lock(&mu_);
  return calls_;
}

std::vector<reply::MainListReq> AppApi::MainListRequests() const {
  return RequestsIn<reply::MainListReq>(CallsOf(kMainListMethod));
}

std::vector<reply::DetailListReq> AppApi::DetailListRequests() const {
  return RequestsIn<reply::DetailListReq>(CallsOf(kDetailListMethod));
}

std::vector<AppApiCall> AppApi::CallsOf(std::string_view method) const {
  std::vector<AppApiCall> found;
  // Calls() returns a copy taken under the lock, so the filtering here runs unlocked and may move
  // from it.
  for (AppApiCall& call : Calls()) {
    if (call.method == method) found.push_back(std::move(call));
  }
  return found;
}

size_t AppApi::CallCount(std::string_view method) const {
  absl::MutexLock lock(&mu_);
  auto it = call_counts_.find(method);
  return it == call_counts_.end() ? 0 : it->second;
}

bool AppApi::WaitForCalls(std::string_view method, size_t count, std::chrono::milliseconds timeout) const {
  auto seen = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = call_counts_.find(method);
    return it != call_counts_.end() && it->second >= count;
  };
  absl::MutexLock lock(&mu_);
  // mu_ re-evaluates `seen` each time it is released, for example after Record increments a count.
  // Example: WaitForCalls(kMainListMethod, 2, 20s) returns true once two MainList calls have
  // arrived, even if record_calls is off.
  return mu_.AwaitWithTimeout(absl::Condition(&seen), absl::FromChrono(timeout)) || seen();
}

DynSpaceAnswer DynSpacePage(std::vector<dynamic::DynamicItem> items, bool has_more, const std::string& next) {
  DynSpaceAnswer answer;
  for (auto& item : items) *answer.reply.add_list() = std::move(item);
  answer.reply.set_has_more(has_more);
  // `next` becomes the page's history_offset, which the client sends back for the following page
  // when has_more is true.
  answer.reply.set_history_offset(next);
  return answer;
}

}  // namespace fakes
