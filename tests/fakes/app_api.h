// A fake of the platform's app API for tests: a real gRPC server with TLS on
// loopback serving the comment service `bilibili.main.community.reply.v1.Reply`
// the private-message service `bilibili.im.interface.v1.ImInterface` and the
// dynamic-feed service `bilibili.app.dynamic.v2.Dynamic`. Any operation of
// `Reply` and `Dynamic` answers with the wire answer set for its full method
// name (SetWireAnswer); without one, `MainList` and `DetailList` answer from
// scripted pages or from a handler, `DynSpace` from scripted pages, and every
// other operation of the two answers UNIMPLEMENTED. `GetSessions` answers
// from a handler or with an empty page; the other operations of ImInterface
// answer UNIMPLEMENTED. Every call of `Reply` and `Dynamic` and every
// `GetSessions` is recorded with the metadata it carried and the peer it came
// from.
//
// The server makes its own test CA and a certificate for its host and the
// names in `AppApiOptions::names`; clients trust `ca_pem()` and, when they
// dial the address rather than a name, check the certificate against one of
// those names.
#ifndef TESTS_FAKES_APP_API_H_
#define TESTS_FAKES_APP_API_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

// The messages are only named here: a test that makes or reads one includes
// its generated header (proto/bilibili/main/reply/reply.pb.h, ...), so that
// the sources that use the fake without them do not compile those headers.
namespace bilibili::main::community::reply::v1 {
class MainListReq;
class MainListReply;
class DetailListReq;
class DetailListReply;
}  // namespace bilibili::main::community::reply::v1
namespace bilibili::im::interface::v1 {
class RspSessions;
}  // namespace bilibili::im::interface::v1
namespace bilibili::app::dynamic::v2 {
class DynSpaceReq;
class DynSpaceRsp;
class DynamicItem;
}  // namespace bilibili::app::dynamic::v2
namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace grpc {
class Server;
class ServerContextBase;
}  // namespace grpc

namespace fakes {

namespace reply = bilibili::main::community::reply::v1;
namespace im = bilibili::im::interface::v1;

namespace dynamic = bilibili::app::dynamic::v2;

inline constexpr char kMainListMethod[] = "/bilibili.main.community.reply.v1.Reply/MainList";
inline constexpr char kDetailListMethod[] = "/bilibili.main.community.reply.v1.Reply/DetailList";
inline constexpr char kGetSessionsMethod[] = "/bilibili.im.interface.v1.ImInterface/GetSessions";
inline constexpr char kDynSpaceMethod[] = "/bilibili.app.dynamic.v2.Dynamic/DynSpace";
// The app gRPC host, named in the server certificate by default.
inline constexpr char kAppGrpcName[] = "grpc.biliapi.net";

struct AppApiCall {
  std::string method;  // kMainListMethod, ...
  // Client metadata as received; values of "-bin" keys are the decoded bytes.
  std::multimap<std::string, std::string> metadata;
  std::string request;  // the serialised request
  std::chrono::system_clock::time_point received;
  std::string peer;  // the client's address as gRPC gives it: "ipv4:127.0.0.1:40000"

  // The first value of the metadata `key`, or nullopt.
  std::optional<std::string> Metadata(const std::string& key) const;
};

// One scripted answer: a failure, or the reply when `status` is OK.
template <class Reply>
struct Answer {
  grpc::Status status;
  Reply reply;
};
using MainListAnswer = Answer<reply::MainListReply>;
using DetailListAnswer = Answer<reply::DetailListReply>;
using DynSpaceAnswer = Answer<dynamic::DynSpaceRsp>;
// The same for any operation, the reply in its wire form.
using WireAnswer = Answer<std::string>;

// A DynSpace page that answers OK with `items`, `has_more` and the offset
// of the next page.
DynSpaceAnswer DynSpacePage(std::vector<dynamic::DynamicItem> items, bool has_more, const std::string& next = "");

using MainListHandler = std::function<grpc::Status(const reply::MainListReq&, reply::MainListReply*)>;
using DetailListHandler = std::function<grpc::Status(const reply::DetailListReq&, reply::DetailListReply*)>;
// Given the call as recorded, so that it can answer by the caller's
// metadata.
using GetSessionsHandler = std::function<grpc::Status(const AppApiCall&, im::RspSessions*)>;

// The failure of a call that finds no scripted answer left.
inline constexpr char kNoScriptedAnswer[] = "no scripted answer left";

struct AppApiOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Names of the certificate besides `host`.
  std::vector<std::string> names = {kAppGrpcName};
  // False: calls are only counted (CallCount), not kept with their metadata
  // and requests, so that a long run at thousands of calls a second keeps
  // its memory flat and its lock short. Calls() and the request lists are
  // then empty.
  bool record_calls = true;
  // True: MainList and DetailList are answered on gRPC's own threads (its
  // callback API) instead of each on a thread of the server's pool, which
  // grows by a thread for every call that finds its threads busy: for runs
  // with thousands of calls at once, whose handlers never block.
  bool lists_on_grpc_threads = false;
};

class AppApi {
 public:
  using Options = AppApiOptions;

  explicit AppApi(Options options = {});
  ~AppApi();
  AppApi(const AppApi&) = delete;
  AppApi& operator=(const AppApi&) = delete;

  // False when the server could not listen or make its certificates;
  // port() is then 0 and error() says why.
  bool started() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string target() const;  // "<host>:<port>"
  // The test CA that signed the server's certificate, in PEM.
  const std::string& ca_pem() const { return ca_pem_; }

  // Answers of the later MainList calls, one per call in order. A call that
  // finds none left fails with NOT_FOUND kNoScriptedAnswer.
  void SetMainListPages(std::vector<MainListAnswer> pages);
  // The same for the DetailList calls of one root comment.
  void SetDetailListPages(int64_t root, std::vector<DetailListAnswer> pages);
  // The same for the DynSpace calls.
  void SetDynSpacePages(std::vector<DynSpaceAnswer> pages);
  // A handler answers every later call of its operation in place of the
  // script; it runs on a serving thread with no lock held.
  void SetMainListHandler(MainListHandler handler);
  void SetDetailListHandler(DetailListHandler handler);
  // Answers every later GetSessions; without one, each gets an empty page.
  void SetGetSessionsHandler(GetSessionsHandler handler);
  // Answers every later call of `method` (a full method name of `Reply` or
  // `Dynamic`: "/bilibili.app.dynamic.v2.Dynamic/DynTab") with `answer`, in
  // place of any script or handler: its status, and when that is OK its
  // reply's bytes as they are.
  void SetWireAnswer(std::string method, WireAnswer answer);

  // The calls received so far, in order, of every operation.
  std::vector<AppApiCall> Calls() const;
  std::vector<reply::MainListReq> MainListRequests() const;
  std::vector<reply::DetailListReq> DetailListRequests() const;
  // The calls of one method, in order.
  std::vector<AppApiCall> CallsOf(std::string_view method) const;
  std::vector<dynamic::DynSpaceReq> DynSpaceRequests() const;
  // The number of calls of `method` received so far, recorded or not.
  size_t CallCount(std::string_view method) const;
  // Waits until at least `count` calls of `method` have been received.
  bool WaitForCalls(std::string_view method, size_t count, std::chrono::milliseconds timeout) const;

  // Stops serving; open calls are ended. Also done by the destructor.
  void Stop();

 private:
  class ServiceBase;
  class Service;
  class CallbackService;
  class ImService;
  class DynamicService;
  class GenericService;
  // The scripted answers of MainList, DetailList and DynSpace, which hold the
  // messages by value.
  struct Scripts;

  // Counts the call, keeps it when calls are recorded, and returns it as
  // received.
  AppApiCall Record(const grpc::ServerContextBase& context, std::string method,
                    const google::protobuf::Message& request);
  AppApiCall Record(const grpc::ServerContextBase& context, std::string method, std::string request);
  // The wire answer set for `method`, if any.
  std::optional<WireAnswer> WireAnswerFor(std::string_view method) const;
  // Answers from the wire answer set for `method`, if any.
  std::optional<grpc::Status> AnswerFromWire(std::string_view method, google::protobuf::Message* response) const;
  grpc::Status AnswerMainList(const reply::MainListReq& request, reply::MainListReply* response);
  grpc::Status AnswerDetailList(const reply::DetailListReq& request, reply::DetailListReply* response);
  grpc::Status AnswerDynSpace(dynamic::DynSpaceRsp* response);

  const Options options_;
  std::string ca_pem_;
  std::string error_;
  std::unique_ptr<ServiceBase> service_;
  std::unique_ptr<ImService> im_service_;
  std::unique_ptr<DynamicService> dynamic_service_;
  std::unique_ptr<GenericService> generic_service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable absl::Mutex mu_;
  std::vector<AppApiCall> calls_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, size_t, std::less<>> call_counts_ ABSL_GUARDED_BY(mu_);
  const std::unique_ptr<Scripts> scripts_ ABSL_PT_GUARDED_BY(mu_);
  MainListHandler main_handler_ ABSL_GUARDED_BY(mu_);
  DetailListHandler detail_handler_ ABSL_GUARDED_BY(mu_);
  GetSessionsHandler sessions_handler_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, WireAnswer, std::less<>> wire_answers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace fakes

#endif  // TESTS_FAKES_APP_API_H_
