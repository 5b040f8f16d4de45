// The floor of the "tasks N" benchmark: the smallest program that makes the
// comment calls of N "dynamic_reply" tasks. Each simulated task sends, as the
// worker's comment collector does for the benchmark's lists, one MainList a
// second (on the grid of its start, a late answer taking the first missed
// tick at once and dropping the rest) that follows the page cursor, and one
// DetailList a second after each answered one for the roots its main-list
// pages announce, in turn. Every sub-reply list of the benchmark is one page,
// so each DetailList asks for a root's first page.
//
// The calls go over one TLS channel to the app gRPC host with the worker's
// settings (the system's trust store, 4 MiB receive limit), each with the
// app's 17 metadata entries as the worker builds them for an account with
// no cookies (built once; only the trace id changes per call) and a 60 s
// deadline. The tasks run on one thread: asynchronous calls and grpc::Alarm
// timers on one completion queue. No logging, no records kept.
//
//   bench_bare_comments --tasks N --first-oid OID --type T [--threads K]
//                       [--seconds S]
//
// Task i lists the comments of oid OID + i in comment area type T. With
// --threads K the tasks are dealt in turn to K completion queues, each
// drained by a thread of its own, on the same channel: one thread makes the
// calls of about 5000 tasks only with a whole core to itself. It stops by
// itself after S seconds (default 120) and prints its call counts.
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/channel_arguments.h>

#include "absl/status/statusor.h"
#include "app/client/config/config.h"
#include "app/client/task/bili/client.h"
#include "app/client/task/bili/metadata.h"
#include "module/logger/logger.h"
#include "proto/bilibili/main/reply/reply.grpc.pb.h"

namespace {

namespace reply = bilibili::main::community::reply::v1;
using Clock = std::chrono::system_clock;

constexpr std::chrono::seconds kTick{1};
// List order by time, as the collector asks.
constexpr int64_t kListMode = 2;
constexpr char kTraceIdKey[] = "x-bili-trace-id";
// Characters of a trace id that the per-call counter overwrites: the head of
// its random part, which appears only once in the id.
constexpr size_t kTraceCounterDigits = 16;

void Usage() {
  std::fputs("usage: bench_bare_comments --tasks N --first-oid OID --type T [--threads K] [--seconds S]\n", stderr);
  std::exit(2);
}

// The 17 metadata entries of every call, built once by the worker's own
// code; each call gets a fresh trace id, a counter written over the head of
// the one built, at the same length. A copy serves one thread.
class CallMetadata {
 public:
  // Nullopt, with the reason on standard error, when the worker's code
  // refuses to build the entries.
  static std::optional<CallMetadata> Build() {
    // The logger takes only serialisation failures, which the fixed texts
    // of an account with no cookies never cause; its file opens on the
    // first entry only.
    logger::Logger log("bench_bare_comments.log", /*silence=*/true, /*caller=*/false);
    absl::StatusOr<rpc::CallContext> context = bili::NewBiliContext(config::Account{}, log);
    if (!context.ok()) {
      std::fprintf(stderr, "cannot build the call metadata: %s\n", std::string(context.status().message()).c_str());
      return std::nullopt;
    }
    CallMetadata metadata;
    metadata.entries_ = std::move(context->metadata);
    for (size_t i = 0; i < metadata.entries_.size(); ++i) {
      if (metadata.entries_[i].first == kTraceIdKey) metadata.trace_ = i;
    }
    if (metadata.trace_ >= metadata.entries_.size() ||
        metadata.entries_[metadata.trace_].second.size() < kTraceCounterDigits) {
      std::fprintf(stderr, "the call metadata holds no trace id\n");
      return std::nullopt;
    }
    metadata.counter_ = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    return metadata;
  }

  // Numbers the copy: copies numbered apart never give the same trace id.
  void SetCopy(uint64_t copy) { counter_ += copy << 48; }

  void AddTo(grpc::ClientContext& context) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string& trace = entries_[trace_].second;
    uint64_t n = ++counter_;
    for (size_t i = kTraceCounterDigits; i-- > 0; n >>= 4) trace[i] = kHex[n & 0xf];
    for (const auto& [key, value] : entries_) context.AddMetadata(key, value);
  }

 private:
  CallMetadata() = default;

  rpc::Metadata entries_;
  size_t trace_ = SIZE_MAX;  // the trace id's index in `entries_`
  uint64_t counter_ = 0;
};

struct Counts {
  int64_t main_lists = 0, main_failed = 0, detail_lists = 0, detail_failed = 0;
};

class Task;

// What a completion-queue event is for: a task and one of its four steps.
struct Event {
  enum Step { kMainTick, kMainAnswer, kDetailTick, kDetailAnswer };
  Task* task;
  Step step;
};

// One simulated task: its main list and its sub-reply calls, each one call
// at a time, driven by the events of the shared queue. Only the queue's one
// thread touches it.
class Task {
 public:
  // `stub`, `queue`, `metadata` and `counts` must outlive the task.
  Task(int64_t oid, int64_t type, reply::Reply::Stub& stub, grpc::CompletionQueue& queue, CallMetadata& metadata,
       Counts& counts)
      : stub_(stub), queue_(queue), metadata_(metadata), counts_(counts) {
    main_request_.set_oid(oid);
    main_request_.set_type(type);
    main_request_.set_mode(kListMode);
    detail_request_.set_oid(oid);
    detail_request_.set_type(type);
    detail_request_.set_mode(kListMode);
    detail_request_.mutable_pagination()->set_offset("");
  }

  // The first main-list tick falls one period after `start`.
  void Start(Clock::time_point start) {
    next_main_ = start + kTick;
    main_alarm_.Set(&queue_, next_main_, &events_[Event::kMainTick]);
  }

  void Handle(Event::Step step, bool ok) {
    switch (step) {
      case Event::kMainTick:
        if (ok) SendMainList();
        break;
      case Event::kMainAnswer:
        MainListAnswered();
        break;
      case Event::kDetailTick:
        if (ok) SendDetailList();
        break;
      case Event::kDetailAnswer:
        DetailListAnswered();
        break;
    }
  }

 private:
  void SendMainList() {
    // The tick is taken: the next one is the first of the grid after now.
    const Clock::time_point now = Clock::now();
    while (next_main_ <= now) next_main_ += kTick;
    main_request_.mutable_pagination()->set_offset(
        "{\"type\":3,\"direction\":1,\"Data\":{\"cursor\":" + std::to_string(cursor_) + "}}");
    main_context_ = std::make_unique<grpc::ClientContext>();
    metadata_.AddTo(*main_context_);
    main_context_->set_deadline(now + bili::kAppCallTimeout);
    main_reader_ = stub_.AsyncMainList(main_context_.get(), main_request_, &queue_);
    main_reply_ = std::make_unique<reply::MainListReply>();
    main_reader_->Finish(main_reply_.get(), &main_status_, &events_[Event::kMainAnswer]);
  }

  void MainListAnswered() {
    // The call is over: its memory goes now, not at the next call.
    main_reader_.reset();
    main_context_.reset();
    const std::unique_ptr<reply::MainListReply> page = std::move(main_reply_);
    ++counts_.main_lists;
    if (!main_status_.ok()) {
      ++counts_.main_failed;  // the same cursor at the next tick
    } else {
      std::vector<int64_t> announced;
      for (const reply::ReplyInfo& info : page->replies()) {
        if (!info.reply_control().sub_reply_entry_text().empty()) announced.push_back(info.id());
      }
      if (!announced.empty()) roots_ = std::move(announced);
      if (!roots_.empty() && !detail_started_) {
        detail_started_ = true;
        ScheduleDetailList();
      }
      if (page->cursor().isend() || page->cursor().next() == 0) return;  // the list has ended
      cursor_ = page->cursor().next();
    }
    // Fires at once when the tick has passed already.
    main_alarm_.Set(&queue_, next_main_, &events_[Event::kMainTick]);
  }

  // A root's list waits one period from when it is taken up.
  void ScheduleDetailList() { detail_alarm_.Set(&queue_, Clock::now() + kTick, &events_[Event::kDetailTick]); }

  void SendDetailList() {
    detail_request_.set_root(roots_[next_root_++ % roots_.size()]);
    detail_context_ = std::make_unique<grpc::ClientContext>();
    metadata_.AddTo(*detail_context_);
    detail_context_->set_deadline(Clock::now() + bili::kAppCallTimeout);
    detail_reader_ = stub_.AsyncDetailList(detail_context_.get(), detail_request_, &queue_);
    detail_reply_ = std::make_unique<reply::DetailListReply>();
    detail_reader_->Finish(detail_reply_.get(), &detail_status_, &events_[Event::kDetailAnswer]);
  }

  void DetailListAnswered() {
    detail_reader_.reset();
    detail_context_.reset();
    detail_reply_.reset();
    ++counts_.detail_lists;
    if (!detail_status_.ok()) ++counts_.detail_failed;
    ScheduleDetailList();
  }

  reply::Reply::Stub& stub_;
  grpc::CompletionQueue& queue_;
  CallMetadata& metadata_;
  Counts& counts_;
  Event events_[4] = {
      {this, Event::kMainTick}, {this, Event::kMainAnswer}, {this, Event::kDetailTick}, {this, Event::kDetailAnswer}};

  grpc::Alarm main_alarm_;
  Clock::time_point next_main_;
  int64_t cursor_ = 0;
  reply::MainListReq main_request_;
  std::unique_ptr<grpc::ClientContext> main_context_;
  std::unique_ptr<grpc::ClientAsyncResponseReader<reply::MainListReply>> main_reader_;
  std::unique_ptr<reply::MainListReply> main_reply_;
  grpc::Status main_status_;

  // The roots that the latest main-list page announcing any announced,
  // taken in turn: the benchmark's pages all announce the same roots, so
  // this is the order in which the worker's queue hands them out.
  std::vector<int64_t> roots_;
  size_t next_root_ = 0;
  bool detail_started_ = false;
  grpc::Alarm detail_alarm_;
  reply::DetailListReq detail_request_;
  std::unique_ptr<grpc::ClientContext> detail_context_;
  std::unique_ptr<grpc::ClientAsyncResponseReader<reply::DetailListReply>> detail_reader_;
  std::unique_ptr<reply::DetailListReply> detail_reply_;
  grpc::Status detail_status_;
};

// One completion queue, the tasks dealt to it and their figures: only the
// thread that drains the queue touches them.
struct Lane {
  explicit Lane(CallMetadata m) : metadata(std::move(m)) {}

  grpc::CompletionQueue queue;
  CallMetadata metadata;
  Counts counts;
  std::vector<std::unique_ptr<Task>> tasks;
};

// Runs the lane's tasks until `end`.
void Drain(Lane& lane, Clock::time_point end) {
  void* tag = nullptr;
  bool ok = false;
  while (lane.queue.AsyncNext(&tag, &ok, end) == grpc::CompletionQueue::GOT_EVENT) {
    const Event& event = *static_cast<const Event*>(tag);
    event.task->Handle(event.step, ok);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int tasks = 0;
  int64_t first_oid = 0;
  int64_t type = -1;
  int threads = 1;
  int seconds = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) Usage();
    if (flag == "--tasks") {
      tasks = std::atoi(argv[++i]);
    } else if (flag == "--first-oid") {
      first_oid = std::strtoll(argv[++i], nullptr, 10);
    } else if (flag == "--type") {
      type = std::strtoll(argv[++i], nullptr, 10);
    } else if (flag == "--threads") {
      threads = std::atoi(argv[++i]);
    } else if (flag == "--seconds") {
      seconds = std::atoi(argv[++i]);
    } else {
      Usage();
    }
  }
  if (tasks <= 0 || tasks > 100'000 || first_oid <= 0 || type < 0 || threads <= 0 || threads > 64 || seconds <= 0) {
    Usage();
  }

  std::optional<CallMetadata> metadata = CallMetadata::Build();
  if (!metadata) return 1;

  // The worker's app-API channel: TLS with the system's roots, the app
  // host's name, the 4 MiB receive limit, connecting at once.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(bili::kMaxReplyBytes);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(std::string(bili::kAppGrpcHost) + ":" + std::to_string(bili::kAppGrpcPort),
                                grpc::SslCredentials(grpc::SslCredentialsOptions()), args);
  channel->GetState(/*try_to_connect=*/true);
  std::unique_ptr<reply::Reply::Stub> stub = reply::Reply::NewStub(channel);

  std::vector<std::unique_ptr<Lane>> lanes;
  for (int k = 0; k < threads; ++k) {
    lanes.push_back(std::make_unique<Lane>(*metadata));
    lanes.back()->metadata.SetCopy(static_cast<uint64_t>(k));
  }
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < tasks; ++i) {
    Lane& lane = *lanes[static_cast<size_t>(i % threads)];
    lane.tasks.push_back(std::make_unique<Task>(first_oid + i, type, *stub, lane.queue, lane.metadata, lane.counts));
    lane.tasks.back()->Start(start);
  }

  const Clock::time_point end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> drains;
  for (size_t k = 1; k < lanes.size(); ++k) drains.emplace_back(Drain, std::ref(*lanes[k]), end);
  Drain(*lanes[0], end);
  for (std::thread& drain : drains) drain.join();
  Counts all;
  for (const std::unique_ptr<Lane>& lane : lanes) {
    all.main_lists += lane->counts.main_lists;
    all.main_failed += lane->counts.main_failed;
    all.detail_lists += lane->counts.detail_lists;
    all.detail_failed += lane->counts.detail_failed;
  }
  std::printf("main lists %" PRId64 " failed %" PRId64 ", detail lists %" PRId64 " failed %" PRId64 "\n",
              all.main_lists, all.main_failed, all.detail_lists, all.detail_failed);
  std::fflush(stdout);
  // Calls and alarms are still pending; leave without static destructors.
  std::_Exit(0);
}
