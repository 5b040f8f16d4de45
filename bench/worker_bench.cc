// collector_bench: the worker binary under load, measured from outside.
//
// It runs the built `client` in private network and mount namespaces against
// the in-process fakes of the task server and of the app API (reached at the
// app gRPC host's name through a private /etc/hosts and the fake's CA over
// the system trust store), and reports what the worker costs: threads (gRPC's
// and its own), memory, and CPU per unit of work, all read from /proc.
//
//   collector_bench idle    [--seconds S]   the worker only polls; beside it
//                                           bench_bare_client makes the same
//                                           poll, as the yardstick
//   collector_bench tasks N [--seconds S]   N "dynamic_reply" tasks whose
//                                           comment lists never end; after
//                                           each worker run bench_bare_comments
//                                           makes the same comment calls, as
//                                           the floor
//   collector_bench fakes   [--seconds S]   how many calls a second the fakes
//                                           answer, with no worker at all
//   collector_bench uploads N P [--seconds S]
//                                           N "dynamic_reply" tasks of P
//                                           main-list pages each, dropped by
//                                           the task server once uploaded
//   collector_bench big-answers [--seconds S]
//                                           8 "dynamic_reply" tasks whose
//                                           main-list answers are 64 MiB each
//
// idle measures for S seconds (default 60) after the worker's first three
// polls, and gives the CPU of each thread name of the worker and of the bare
// client. tasks N alternates three pairs of runs, the worker's (S seconds
// after its first three polls) and the floor's (S seconds from its start),
// S being 30 by default, and compares their CPU per main-list call. In
// every run the first sixth (at most 10 s) is warm-up and left out of the
// CPU and rate figures. uploads and big-answers follow the worker's own
// memory (RssAnon) from idle through its peak to S seconds (default 30)
// after the last upload. It needs root for the namespaces, reaches nothing
// but loopback, and stops by itself.
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "bench/proc_stats.h"
#include "fakes/app_api.h"
#include "fakes/task_server.h"
#include "proto/bilibili/main/reply/reply.grpc.pb.h"
#include "proto/service/private/private_client.h"
#include "support/private_network.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace reply = fakes::reply;

constexpr char kAppApiAddress[] = "127.0.0.2";
constexpr char kWorkerName[] = "w1";
constexpr char kBareName[] = "bare";
constexpr char kClientMetadataKey[] = "x-md-global-client";
// Ids of the benchmark's tasks: task i lists the comments of oid
// kFirstOid + i.
constexpr int64_t kFirstOid = 1'000'000;
constexpr int64_t kFirstDynamicId = 5'000'000;
// The comment area of every task's oid.
constexpr int64_t kCommentType = 11;
constexpr int kCommentsPerPage = 20;
// tasks N: pairs of runs, the worker's and the floor's.
constexpr int kPairs = 3;
// Tasks of the floor per thread of its own: one thread makes the calls of
// 2000 tasks with about 40% of a core, of 5000 only with a whole core.
constexpr int kFloorTasksPerThread = 2000;
// Polls the worker makes before the measured run starts.
constexpr size_t kSettlingPolls = 3;
constexpr std::chrono::seconds kSettlingTimeout{30};
// Growth of the thread count over the measured part that still counts as
// flat: gRPC may add an executor thread under load.
constexpr int kFlatThreadSlack = 2;

// Target figures the worker should reach.
constexpr int kMaxOwnIdleThreads = 6;
constexpr double kMaxCpuPerPollRatio = 1.3;
// tasks N: the worker's CPU per main-list call against the floor's.
constexpr double kMaxCpuPerCallRatio = 1.6;
constexpr int kMaxThreadsPerTask = 2;
// The memory modes: what the worker keeps of its peak's growth in RssAnon,
// S seconds after the last upload, is at most a tenth (uploads), or at most
// 16 MiB above idle (big-answers).
constexpr int64_t kKeptGrowthDivisor = 10;
constexpr int64_t kBigAnswerSlackKib = 16 * 1024;
// big-answers: tasks, and the size of every main-list answer.
constexpr int kBigAnswerTasks = 8;
constexpr size_t kBigAnswerBytes = size_t{64} << 20;

struct Flags {
  std::string mode;
  int tasks = 0;
  int pages = 0;  // uploads: main-list pages per task
  double seconds = 0;
  double sample_every = 0;

  bool MemoryMode() const { return mode == "uploads" || mode == "big-answers"; }
};

[[noreturn]] void Usage() {
  std::fputs(
      "usage: collector_bench idle [--seconds S]\n"
      "       collector_bench tasks N [--seconds S]\n"
      "       collector_bench fakes [--seconds S]\n"
      "       collector_bench uploads N P [--seconds S]\n"
      "       collector_bench big-answers [--seconds S]\n"
      "  --seconds S       length of the measured run (default 60); in tasks N the length of\n"
      "                    each of its 6 runs, 3 of the worker and 3 of the floor (default 30);\n"
      "                    in uploads and big-answers the time measured after the last upload\n"
      "                    (default 30)\n"
      "  --sample-every S  interval of the samples shown over time (default 10; 5 in\n"
      "                    uploads and big-answers)\n",
      stderr);
  std::exit(2);
}

Flags ParseFlags(int argc, char** argv) {
  Flags flags;
  if (argc < 2) Usage();
  flags.mode = argv[1];
  int next = 2;
  if (flags.mode == "tasks" || flags.mode == "uploads") {
    if (argc < 3) Usage();
    flags.tasks = std::atoi(argv[2]);
    if (flags.tasks <= 0 || flags.tasks > 5000) Usage();
    next = 3;
  } else if (flags.mode != "idle" && flags.mode != "fakes" && flags.mode != "big-answers") {
    Usage();
  }
  if (flags.mode == "uploads") {
    if (argc < 4) Usage();
    flags.pages = std::atoi(argv[3]);
    if (flags.pages <= 0 || flags.pages > 600) Usage();
    next = 4;
  }
  flags.seconds = flags.MemoryMode() || flags.mode == "tasks" ? 30 : 60;
  flags.sample_every = flags.MemoryMode() ? 5 : 10;
  for (int i = next; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) Usage();
    if (flag == "--seconds") {
      flags.seconds = std::atof(argv[++i]);
    } else if (flag == "--sample-every") {
      flags.sample_every = std::atof(argv[++i]);
    } else {
      Usage();
    }
  }
  if (flags.seconds < 3 || flags.seconds > 3600 || flags.sample_every < 1) Usage();
  return flags;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

double Mib(int64_t kib) { return static_cast<double>(kib) / 1024.0; }

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

// CPU time of this process so far, ended threads included, in milliseconds.
double OwnCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// ---------------------------------------------------------------------------
// The pages the fake app API answers with, built once.

reply::ReplyInfo Comment(int64_t id) {
  reply::ReplyInfo info;
  info.set_id(id);
  info.set_mid(id + 1000);
  info.set_ctime(1'700'000'000);
  info.mutable_content()->set_message("comment " + std::to_string(id));
  info.mutable_member()->set_name("user " + std::to_string(id));
  return info;
}

// The cursor of a main-list request, from its offset
// {"type":3,"direction":1,"Data":{"cursor":N}}; 0 for the first page.
int64_t CursorOf(const reply::MainListReq& request) {
  const std::string& offset = request.pagination().offset();
  constexpr std::string_view kKey = "\"cursor\":";
  size_t at = offset.find(kKey);
  if (at == std::string::npos) return 0;
  return std::strtoll(offset.c_str() + at + kKey.size(), nullptr, 10);
}

// The comment lists of every task: main-list pages of 20 comments, the
// first `announcing` of which announce sub-replies; every announced root has
// one sub-reply page of `sub_replies` replies, which ends its list.
struct ListShape {
  int pages = 0;  // main-list pages of a task; 0: the list never ends
  int announcing = kCommentsPerPage;
  int sub_replies = 1;
};
// tasks N: lists that never end, every comment announcing one sub-reply.
constexpr ListShape kEndlessLists{};

// Answers of the comment service for the benchmark's tasks, in the shape
// given. Counts the main-list pages of each task.
class CommentPages {
 public:
  CommentPages(int tasks, ListShape shape)
      : tasks_(tasks), shape_(shape), pages_(new std::atomic<int64_t>[tasks ? tasks : 1]) {
    for (int i = 0; i < tasks_; ++i) pages_[i] = 0;
    for (int k = 1; k <= kCommentsPerPage; ++k) {
      reply::ReplyInfo& info = *main_page_.add_replies() = Comment(k);
      if (k <= shape_.announcing) info.mutable_reply_control()->set_sub_reply_entry_text("共1条回复");
    }
    *detail_page_.mutable_root() = Comment(1);
    for (int k = 0; k < shape_.sub_replies; ++k) *detail_page_.mutable_root()->add_replies() = Comment(100 + k);
    detail_page_.mutable_cursor()->set_isend(true);
  }

  grpc::Status MainList(const reply::MainListReq& request, reply::MainListReply* response) {
    const int64_t index = request.oid() - kFirstOid;
    if (index >= 0 && index < tasks_) pages_[index].fetch_add(1, std::memory_order_relaxed);
    const int64_t cursor = CursorOf(request);
    *response = main_page_;
    response->mutable_cursor()->set_next(cursor + 1);
    response->mutable_cursor()->set_isbegin(cursor == 0);
    response->mutable_cursor()->set_isend(shape_.pages > 0 && cursor + 1 >= shape_.pages);
    return grpc::Status::OK;
  }

  grpc::Status DetailList(const reply::DetailListReq& /*request*/, reply::DetailListReply* response) {
    *response = detail_page_;
    return grpc::Status::OK;
  }

  // The main-list pages of each task so far.
  std::vector<int64_t> Pages() const {
    std::vector<int64_t> pages(static_cast<size_t>(tasks_));
    for (int i = 0; i < tasks_; ++i) pages[i] = pages_[i].load(std::memory_order_relaxed);
    return pages;
  }

  void Serve(fakes::AppApi& api) {
    api.SetMainListHandler([this](const reply::MainListReq& q, reply::MainListReply* r) { return MainList(q, r); });
    api.SetDetailListHandler(
        [this](const reply::DetailListReq& q, reply::DetailListReply* r) { return DetailList(q, r); });
  }

 private:
  const int tasks_;
  const ListShape shape_;
  std::unique_ptr<std::atomic<int64_t>[]> pages_;
  reply::MainListReply main_page_;
  reply::DetailListReply detail_page_;
};

std::vector<private_::TaskStyle> DynamicReplyTasks(int count) {
  std::vector<private_::TaskStyle> tasks;
  for (int i = 0; i < count; ++i) {
    private_::TaskStyle style;
    style.set_task_id("bench-" + std::to_string(i));
    private_::DynamicReplyTask& task = *style.mutable_dynamic_reply_task();
    task.set_dynamic_id(kFirstDynamicId + i);
    task.set_dynamic_type(2);
    task.set_oid(kFirstOid + i);
    task.set_comment_type(kCommentType);
    task.set_mid(7);
    task.set_uname("up");
    tasks.push_back(std::move(style));
  }
  return tasks;
}

// TaskRelease calls seen by the fake task server, by client name.
struct PollCounts {
  std::atomic<size_t> worker{0};
  std::atomic<size_t> bare{0};

  void Count(const fakes::ReceivedCall& call) {
    if (call.method != private_::kTaskReleaseMethod) return;
    auto it = call.metadata.find(kClientMetadataKey);
    if (it == call.metadata.end()) return;
    if (it->second == kWorkerName) ++worker;
    if (it->second == kBareName) ++bare;
  }
};

std::vector<std::string> ProxyVariables() {
  return {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
          "all_proxy",  "grpc_proxy",  "no_proxy",   "NO_PROXY"};
}

std::string Tail(const std::string& text, size_t bytes) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

void PrintThreadNames(const char* who, const bench::ProcessFigures& figures) {
  std::printf("  %s threads by name:", who);
  for (const auto& [name, count] : figures.ThreadsByName()) {
    std::printf(" %s%s=%d", name.c_str(), bench::IsGrpcThread(name) ? "(gRPC)" : "", count);
  }
  std::printf("\n");
}

// Every thread name's CPU between two readings (idle mode), threads of one
// name summed, so that the idle cost shows where it lands (the scheduling
// loop's on the main thread, the poll's, its timing included, on its job
// thread).
void PrintCpuByName(const char* who, const bench::ProcessFigures& from, const bench::ProcessFigures& to, pid_t pid) {
  std::printf("  %s CPU by thread name:", who);
  const std::vector<bench::NameCpu> names = bench::CpuByName(from, to, pid);
  for (size_t i = 0; i < names.size(); ++i) {
    const bench::NameCpu& n = names[i];
    std::printf(" %s%s%s", n.name.c_str(), n.main ? "[main]" : "", bench::IsGrpcThread(n.name) ? "(gRPC)" : "");
    if (n.threads != 1) std::printf(" x%d", n.threads);
    std::printf(" %.1fms", n.exact_ms);
    if (n.started > 0) std::printf(" (%d started in the window)", n.started);
    if (n.ended > 0) std::printf(" (%d ended in the window, not counted)", n.ended);
    std::printf("%s", i + 1 < names.size() ? "," : "");
  }
  std::printf("\n");
}

// The busiest threads between two readings, by on-CPU time.
void PrintBusiestThreads(const char* who, const bench::ProcessFigures& from, const bench::ProcessFigures& to,
                         double window_s, pid_t main_tid) {
  struct Busy {
    pid_t tid;
    std::string name;
    int64_t ns;
  };
  std::vector<Busy> busy;
  int64_t grpc_ns = 0, own_ns = 0;
  for (const bench::ThreadFigures& thread : to.tasks) {
    int64_t before = 0;
    for (const bench::ThreadFigures& old : from.tasks) {
      if (old.tid == thread.tid) before = old.on_cpu_ns;
    }
    const int64_t ns = thread.on_cpu_ns - before;
    (bench::IsGrpcThread(thread.name) ? grpc_ns : own_ns) += ns;
    busy.push_back({thread.tid, thread.name, ns});
  }
  std::sort(busy.begin(), busy.end(), [](const Busy& a, const Busy& b) { return a.ns > b.ns; });
  std::printf("  %s CPU by thread kind: gRPC's %.1f ms, own %.1f ms (%.2f%% / %.2f%% of a core)\n", who,
              static_cast<double>(grpc_ns) / 1e6, static_cast<double>(own_ns) / 1e6,
              static_cast<double>(grpc_ns) / 1e7 / window_s, static_cast<double>(own_ns) / 1e7 / window_s);
  std::printf("  %s busiest threads:", who);
  for (size_t i = 0; i < busy.size() && i < 6; ++i) {
    std::printf(" %s%s %.1fms%s", busy[i].name.c_str(), busy[i].tid == main_tid ? "[main]" : "",
                static_cast<double>(busy[i].ns) / 1e6, i + 1 < busy.size() && i < 5 ? "," : "");
  }
  std::printf("\n");
}

// ---------------------------------------------------------------------------
// Set-up: the fakes and the private files, then the worker, settled. Every
// mode that runs the worker stands on this.

struct RigOptions {
  // The worker's "dynamic_reply" thread count; 0 leaves the setting out.
  int dynamic_reply_threads = 0;
  // Runs bench_bare_client beside the worker for this many seconds; 0: none.
  int bare_seconds = 0;
  // Sets the fake app API's answers before the worker starts.
  std::function<void(fakes::AppApi&)> serve;
  // Runs for every call the fake task server receives, after the polls are
  // counted (TaskServerOptions::on_call).
  std::function<void(fakes::TaskServer&, const fakes::ReceivedCall&)> on_call;
};

// What every run stands on, set up in the order of the members and torn
// down in reverse. What runs against it (a WorkerRun, a FloorRun) must end
// before it.
struct Rig {
  PollCounts polls;
  std::unique_ptr<fakes::AppApi> api;
  testing_support::TempDir files;
  std::unique_ptr<testing_support::ScopedBindMount> hosts, roots;
  std::unique_ptr<fakes::TaskServer> server;
};

// One start of the worker, and in idle the bare client beside it.
struct WorkerRun {
  testing_support::TempDir work;
  std::unique_ptr<testing_support::Process> worker, bare;
  // The worker after its settling polls, before any task: the idle figures.
  bench::ProcessFigures settled;
};

// One start of the floor of tasks N, bench_bare_comments.
struct FloorRun {
  testing_support::TempDir work;
  std::unique_ptr<testing_support::Process> client;
};

void PrintOutput(testing_support::Process& process) {
  std::fprintf(stderr, "%s\n%s\n", Tail(process.Stdout(), 4000).c_str(), Tail(process.Stderr(), 2000).c_str());
}

// Starts the fakes and mounts the private files. Null, with the reason on
// standard error, when something did not start.
std::unique_ptr<Rig> SetUp(const RigOptions& options) {
  auto rig = std::make_unique<Rig>();
  // All of 127.0.0.0/8 is local on loopback; adding the address only makes
  // it explicit, and fails harmlessly when it is there already.
  (void)testing_support::AddLoopbackAddress(std::string(kAppApiAddress) + "/8");

  fakes::AppApi::Options api_options;
  api_options.host = kAppApiAddress;
  api_options.port = 443;
  api_options.record_calls = false;
  api_options.lists_on_grpc_threads = true;
  rig->api = std::make_unique<fakes::AppApi>(api_options);
  if (!rig->api->started()) {
    std::fprintf(stderr, "the fake app API did not start: %s\n", rig->api->error().c_str());
    return nullptr;
  }
  if (options.serve) options.serve(*rig->api);

  rig->files.Write("hosts", std::string("127.0.0.1 localhost\n") + kAppApiAddress + " " + fakes::kAppGrpcName + "\n");
  rig->files.Write("ca.pem", rig->api->ca_pem());
  rig->hosts = std::make_unique<testing_support::ScopedBindMount>(rig->files.File("hosts"), "/etc/hosts");
  rig->roots =
      std::make_unique<testing_support::ScopedBindMount>(rig->files.File("ca.pem"), testing_support::kSystemTrustStore);
  if (!rig->hosts->mounted() || !rig->roots->mounted()) {
    std::fprintf(stderr, "cannot mount the private hosts file and CA: %s %s\n", rig->hosts->error().c_str(),
                 rig->roots->error().c_str());
    return nullptr;
  }

  fakes::TaskServer::Options server_options;
  server_options.on_call = [polls = &rig->polls, on_call = options.on_call](fakes::TaskServer& server,
                                                                            const fakes::ReceivedCall& call) {
    polls->Count(call);
    if (on_call) on_call(server, call);
  };
  rig->server = std::make_unique<fakes::TaskServer>(server_options);
  if (!rig->server->started()) {
    std::fprintf(stderr, "the fake task server did not start\n");
    return nullptr;
  }
  return rig;
}

// Starts the worker (and the bare client, when asked) and waits until the
// worker has polled a few times; with no tasks listed, its threads then are
// the idle figure. Null, with the reason on standard error, when it did not
// settle.
std::unique_ptr<WorkerRun> StartWorker(Rig& rig, const RigOptions& options) {
  auto run = std::make_unique<WorkerRun>();
  run->work.Write("client.yaml",
                  "name: " + std::string(kWorkerName) + "\nserver:\n    addr: 127.0.0.1\n    port: " +
                      std::to_string(rig.server->port()) + "\n    token: tok\n" +
                      (options.dynamic_reply_threads == 0
                           ? ""
                           : "threads:\n    dynamic_reply: " + std::to_string(options.dynamic_reply_threads) + "\n"));
  run->work.Write("cookies.json", "[]");

  const size_t polls_before = rig.polls.worker;
  testing_support::Process::Options worker_options;
  worker_options.program = COLLECTOR_CLIENT_BINARY;
  worker_options.working_dir = run->work.path();
  worker_options.unset = ProxyVariables();
  worker_options.die_with_parent = true;
  run->worker = std::make_unique<testing_support::Process>(std::move(worker_options));

  const int settling_s = static_cast<int>(Seconds(kSettlingTimeout));
  if (options.bare_seconds > 0) {
    testing_support::Process::Options bare_options;
    bare_options.program = COLLECTOR_BARE_CLIENT_BINARY;
    bare_options.args = {"--target", rig.server->target(), "--name",
                         kBareName,  "--seconds",          std::to_string(options.bare_seconds + settling_s + 30)};
    bare_options.unset = ProxyVariables();
    bare_options.die_with_parent = true;
    run->bare = std::make_unique<testing_support::Process>(std::move(bare_options));
  }

  // The worker settles: it reads its files, connects, and polls a few times
  // with nothing to do.
  testing_support::Process& worker = *run->worker;
  if (!testing_support::WaitUntil(
          [&] { return rig.polls.worker >= polls_before + kSettlingPolls || !worker.Running(); }, kSettlingTimeout) ||
      !worker.Running()) {
    std::fprintf(stderr, "the worker did not poll %zu times within %d s; its output ends:\n", kSettlingPolls,
                 settling_s);
    PrintOutput(worker);
    return nullptr;
  }
  run->settled = bench::ReadProcess(worker.pid());
  return run;
}

// The floor's threads for `task_count` tasks.
int FloorThreads(int task_count) { return (task_count + kFloorTasksPerThread - 1) / kFloorTasksPerThread; }

// Starts the floor: bench_bare_comments making the comment calls of the
// benchmark's `task_count` tasks, in the same namespaces, with the same
// hosts file and CA as the worker, for `seconds` and a margin.
std::unique_ptr<FloorRun> StartFloor(int task_count, double seconds) {
  auto run = std::make_unique<FloorRun>();
  testing_support::Process::Options options;
  options.program = COLLECTOR_BARE_COMMENTS_BINARY;
  options.args = {"--tasks",     std::to_string(task_count),
                  "--first-oid", std::to_string(kFirstOid),
                  "--type",      std::to_string(kCommentType),
                  "--threads",   std::to_string(FloorThreads(task_count)),
                  "--seconds",   std::to_string(static_cast<int>(seconds) + 30)};
  options.working_dir = run->work.path();
  options.unset = ProxyVariables();
  options.die_with_parent = true;
  run->client = std::make_unique<testing_support::Process>(std::move(options));
  return run;
}

// ---------------------------------------------------------------------------
// idle and tasks N: sampling

struct Sample {
  double at_s;  // since the measured run started
  int threads;
  int grpc_threads;
  int64_t vm_rss_kib;
  size_t main_list_calls;
  int beside_threads;
};

// What the measured process, the one beside it, and the fakes had done at
// one moment.
struct Mark {
  bench::ProcessFigures process, beside;
  double bench_cpu_ms = 0;
  int bench_threads = 0;
  size_t main_list = 0, detail_list = 0, worker_polls = 0, bare_polls = 0;
  std::vector<int64_t> task_pages;
  Steady::time_point at;
};

Mark TakeMark(const Rig& rig, testing_support::Process& measured, testing_support::Process* beside,
              const CommentPages& pages) {
  Mark m;
  m.at = Steady::now();
  m.process = bench::ReadProcess(measured.pid());
  if (beside) m.beside = bench::ReadProcess(beside->pid());
  m.bench_cpu_ms = OwnCpuMs();
  m.bench_threads = testing_support::ThreadCount();
  m.main_list = rig.api->CallCount(fakes::kMainListMethod);
  m.detail_list = rig.api->CallCount(fakes::kDetailListMethod);
  m.worker_polls = rig.polls.worker;
  m.bare_polls = rig.polls.bare;
  m.task_pages = pages.Pages();
  return m;
}

// The measured run: the marks at the edges of the window (the run less its
// warm-up) and the samples over the whole run.
struct Window {
  double warmup_s = 0;
  double seconds = 0;  // from `from` to `to`
  Mark from, to;
  std::vector<Sample> samples;
};

// Measures `measured` (named `who`), and `beside` when given, for
// `flags.seconds` from now, sampling every `flags.sample_every`. Nullopt,
// with the process's output on standard error, when it ended.
std::optional<Window> Measure(const Rig& rig, const char* who, testing_support::Process& measured,
                              testing_support::Process* beside, const CommentPages& pages, const Flags& flags) {
  Window window;
  const Steady::time_point start = Steady::now();
  window.warmup_s = std::clamp(flags.seconds / 6, 1.0, 10.0);
  const Steady::time_point window_start =
      start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(window.warmup_s));
  const Steady::time_point end =
      start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(flags.seconds));
  auto take_sample = [&](const bench::ProcessFigures& figures) {
    Sample sample{Seconds(figures.taken - start),
                  figures.threads,
                  figures.GrpcThreads(),
                  figures.vm_rss_kib,
                  rig.api->CallCount(fakes::kMainListMethod),
                  0};
    if (beside) sample.beside_threads = testing_support::ThreadCount(beside->pid());
    window.samples.push_back(sample);
  };

  take_sample(bench::ReadProcess(measured.pid()));
  std::optional<Mark> from;
  Steady::time_point next_sample =
      start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(flags.sample_every));
  bool ended = false;
  // Bounded by the run's end; wakes every 100 ms to see whether the process
  // still runs.
  while (Steady::now() < end) {
    std::this_thread::sleep_for(100ms);
    if (!measured.Running()) {
      ended = true;
      break;
    }
    const Steady::time_point now = Steady::now();
    if (!from && now >= window_start) from = TakeMark(rig, measured, beside, pages);
    if (now >= next_sample && now < end) {
      take_sample(bench::ReadProcess(measured.pid()));
      next_sample += std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(flags.sample_every));
    }
  }
  if (ended || !from) {
    // 128 + N: ended by signal N.
    std::fprintf(stderr, "%s ended during the run with status %d; its output ends:\n", who,
                 measured.Wait(0ms).value_or(-1));
    PrintOutput(measured);
    return std::nullopt;
  }
  window.from = std::move(*from);
  window.to = TakeMark(rig, measured, beside, pages);
  take_sample(window.to.process);
  window.seconds = Seconds(window.to.at - window.from.at);
  return window;
}

// ---------------------------------------------------------------------------
// idle and tasks N: the report

// Figures of the worker over the window that the mode's report and targets
// use.
struct WorkerFigures {
  int grpc_threads = 0, own_threads = 0;
  bench::CpuBetween cpu;
  size_t polls = 0;
  int min_threads = 0, max_threads = 0;
};

// The part of the report that idle and every worker run of tasks N share:
// the worker's threads, memory and CPU, the samples, and the fakes' own
// cost. `title` opens it.
WorkerFigures ReportWorker(const std::string& title, const Flags& flags, const WorkerRun& run, const Window& window) {
  const bool idle = flags.mode == "idle";
  const bench::ProcessFigures& w = window.to.process;
  const bench::ProcessFigures& settled = run.settled;
  WorkerFigures f;
  f.grpc_threads = w.GrpcThreads();
  f.own_threads = w.threads - f.grpc_threads;
  f.cpu = bench::CpuSpent(window.from.process, w);
  const double bench_cpu_ms = window.to.bench_cpu_ms - window.from.bench_cpu_ms;

  std::printf("%s: measured %.1f s after %.1f s of warm-up (run of %.0f s)\n", title.c_str(), window.seconds,
              window.warmup_s, flags.seconds);
  std::printf("worker (pid %d)\n", static_cast<int>(run.worker->pid()));
  std::printf("  threads: %d = gRPC's %d + worker's own %d (settled idle before the run: %d = %d + %d)\n", w.threads,
              f.grpc_threads, f.own_threads, settled.threads, settled.GrpcThreads(),
              settled.threads - settled.GrpcThreads());
  PrintThreadNames("worker", w);
  std::printf("  memory: VmRSS %.1f MiB, RssAnon %.1f MiB\n", Mib(w.vm_rss_kib), Mib(w.rss_anon_kib));
  std::printf(
      "  CPU in the window: %.0f ms by /proc/PID/stat (%.1f ms exact by schedstat%s), %.2f%% of a core\n",
      f.cpu.stat_ms, f.cpu.exact_ms,
      f.cpu.ended_threads ? (", " + std::to_string(f.cpu.ended_threads) + " threads ended: a lower bound").c_str() : "",
      f.cpu.exact_ms / 10.0 / window.seconds);
  PrintBusiestThreads("worker", window.from.process, w, window.seconds, run.worker->pid());
  if (idle) PrintCpuByName("worker", window.from.process, w, run.worker->pid());

  f.polls = window.to.worker_polls - window.from.worker_polls;
  std::printf("  polls in the window: %zu\n", f.polls);

  f.min_threads = w.threads;
  f.max_threads = w.threads;
  std::printf("threads over time:");
  for (const Sample& s : window.samples) {
    std::printf(" %.0fs=%d(gRPC %d)", s.at_s, s.threads, s.grpc_threads);
    if (s.at_s >= window.warmup_s) {
      f.min_threads = std::min(f.min_threads, s.threads);
      f.max_threads = std::max(f.max_threads, s.threads);
    }
  }
  std::printf("\n");
  std::printf("VmRSS over time:");
  for (const Sample& s : window.samples) std::printf(" %.0fs=%.1fMiB", s.at_s, Mib(s.vm_rss_kib));
  std::printf("\n");
  if (idle) {
    std::printf("bare client threads over time:");
    for (const Sample& s : window.samples) std::printf(" %.0fs=%d", s.at_s, s.beside_threads);
  } else {
    std::printf("main-list calls so far:");
    for (const Sample& s : window.samples) std::printf(" %.0fs=%zu", s.at_s, s.main_list_calls);
  }
  std::printf("\n");

  std::printf("fakes (this process): %.1f ms CPU in the window, %.1f%% of a core; %d threads\n", bench_cpu_ms,
              bench_cpu_ms / 10.0 / window.seconds, window.to.bench_threads);
  return f;
}

// idle: the worker against the bare client, poll for poll.
void ReportIdle(const WorkerRun& run, const Window& window, const WorkerFigures& f) {
  const bench::ProcessFigures& w = window.to.process;
  const bench::ProcessFigures& b = window.to.beside;
  const bench::CpuBetween bare_cpu = bench::CpuSpent(window.from.beside, b);
  const size_t bare_polls = window.to.bare_polls - window.from.bare_polls;
  const double worker_per_poll = f.polls ? f.cpu.exact_ms / static_cast<double>(f.polls) : 0;
  const double bare_per_poll = bare_polls ? bare_cpu.exact_ms / static_cast<double>(bare_polls) : 0;
  const double ratio = bare_per_poll > 0 ? worker_per_poll / bare_per_poll : 0;
  std::printf("bare client (pid %d)\n", static_cast<int>(run.bare->pid()));
  std::printf("  threads: %d = gRPC's %d + its own %d\n", b.threads, b.GrpcThreads(), b.threads - b.GrpcThreads());
  PrintThreadNames("bare client", b);
  std::printf("  memory: VmRSS %.1f MiB, RssAnon %.1f MiB\n", Mib(b.vm_rss_kib), Mib(b.rss_anon_kib));
  std::printf("  CPU in the window: %.0f ms by /proc/PID/stat (%.1f ms exact), polls %zu\n", bare_cpu.stat_ms,
              bare_cpu.exact_ms, bare_polls);
  PrintBusiestThreads("bare client", window.from.beside, b, window.seconds, run.bare->pid());
  PrintCpuByName("bare client", window.from.beside, b, run.bare->pid());
  std::printf("CPU per poll: worker %.3f ms (stat %.3f ms), bare client %.3f ms (stat %.3f ms), ratio %.2f\n",
              worker_per_poll, f.polls ? f.cpu.stat_ms / static_cast<double>(f.polls) : 0, bare_per_poll,
              bare_polls ? bare_cpu.stat_ms / static_cast<double>(bare_polls) : 0, ratio);
  std::printf("targets:\n");
  std::printf("  worker's own threads %d <= %d: %s\n", f.own_threads, kMaxOwnIdleThreads,
              Verdict(f.own_threads <= kMaxOwnIdleThreads));
  std::printf("  CPU per poll ratio %.2f <= %.1f: %s\n", ratio, kMaxCpuPerPollRatio,
              Verdict(ratio > 0 && ratio <= kMaxCpuPerPollRatio));
  std::printf("  threads flat (spread %d <= %d): %s\n", f.max_threads - f.min_threads, kFlatThreadSlack,
              Verdict(f.max_threads - f.min_threads <= kFlatThreadSlack));
  std::printf(
      "RESULT idle | threads %d (gRPC %d, own %d) | VmRSS %.1f MiB | RssAnon %.1f MiB | "
      "CPU/poll %.3f ms | bare: threads %d, CPU/poll %.3f ms | ratio %.2f\n",
      w.threads, f.grpc_threads, f.own_threads, Mib(w.vm_rss_kib), Mib(w.rss_anon_kib), worker_per_poll, b.threads,
      bare_per_poll, ratio);
}

// The pace of the main lists over a window of tasks N.
struct Pace {
  size_t main_calls = 0, detail_calls = 0;
  double main_rate = 0;  // main-list calls a second
  // Main-list pages per task in the window: a list that keeps one page a
  // second makes at least the window's whole seconds less one (the
  // window's edges cut a tick).
  int64_t min_pages = 0, median_pages = 0, max_pages = 0, wanted_pages = 0;
  int64_t behind = 0;       // tasks below `wanted_pages`
  double slowest_rate = 0;  // pages a second of the slowest task
};

Pace PaceIn(const Window& window, int task_count) {
  Pace pace;
  pace.main_calls = window.to.main_list - window.from.main_list;
  pace.detail_calls = window.to.detail_list - window.from.detail_list;
  pace.main_rate = static_cast<double>(pace.main_calls) / window.seconds;
  std::vector<int64_t> pages(static_cast<size_t>(task_count));
  for (int i = 0; i < task_count; ++i) pages[i] = window.to.task_pages[i] - window.from.task_pages[i];
  std::sort(pages.begin(), pages.end());
  pace.min_pages = pages.front();
  pace.median_pages = pages[pages.size() / 2];
  pace.max_pages = pages.back();
  pace.wanted_pages = static_cast<int64_t>(window.seconds) - 1;
  pace.behind = std::count_if(pages.begin(), pages.end(), [&](int64_t p) { return p < pace.wanted_pages; });
  pace.slowest_rate = static_cast<double>(pace.min_pages) / window.seconds;
  return pace;
}

void PrintPace(const Pace& pace, double window_s) {
  std::printf("main lists: %zu calls in the window, %.1f a second; DetailList %zu calls, %.1f a second\n",
              pace.main_calls, pace.main_rate, pace.detail_calls, static_cast<double>(pace.detail_calls) / window_s);
  std::printf("  pages per task in the window: min %" PRId64 ", median %" PRId64 ", max %" PRId64
              " (one a second is >= %" PRId64 "); tasks behind: %" PRId64 "\n",
              pace.min_pages, pace.median_pages, pace.max_pages, pace.wanted_pages, pace.behind);
}

// One run of tasks N, the worker's or the floor's: what the pairs compare.
struct TasksRun {
  // All the process's CPU in the window over the main-list calls in it.
  double per_call_stat_ms = 0, per_call_exact_ms = 0;
  int threads = 0, grpc_threads = 0;
  int64_t vm_rss_kib = 0, rss_anon_kib = 0;
  Pace pace;
  // The worker's runs only: its idle threads, and its thread targets.
  int idle_threads = 0;
  bool threads_within = true, threads_flat = true;
};

TasksRun TasksRunOf(const Window& window, const bench::CpuBetween& cpu, int task_count) {
  TasksRun r;
  r.pace = PaceIn(window, task_count);
  const double calls = static_cast<double>(r.pace.main_calls);
  r.per_call_stat_ms = calls > 0 ? cpu.stat_ms / calls : 0;
  r.per_call_exact_ms = calls > 0 ? cpu.exact_ms / calls : 0;
  r.threads = window.to.process.threads;
  r.grpc_threads = window.to.process.GrpcThreads();
  r.vm_rss_kib = window.to.process.vm_rss_kib;
  r.rss_anon_kib = window.to.process.rss_anon_kib;
  return r;
}

// A worker run of tasks N: the pace of every main list, the CPU per call
// and the run's own targets.
TasksRun ReportTasks(const WorkerRun& run, const Window& window, const WorkerFigures& f, int task_count) {
  TasksRun r = TasksRunOf(window, f.cpu, task_count);
  PrintPace(r.pace, window.seconds);
  std::printf("CPU per main-list call: %.3f ms by /proc/PID/stat (%.3f ms exact)\n", r.per_call_stat_ms,
              r.per_call_exact_ms);
  r.idle_threads = run.settled.threads;
  const int thread_limit = run.settled.threads + kMaxThreadsPerTask * task_count;
  r.threads_within = r.threads <= thread_limit;
  r.threads_flat = f.max_threads - f.min_threads <= kFlatThreadSlack;
  std::printf("targets of this run:\n");
  std::printf("  threads %d <= settled idle %d + %d per task = %d: %s\n", r.threads, run.settled.threads,
              kMaxThreadsPerTask, thread_limit, Verdict(r.threads_within));
  std::printf("  threads flat after warm-up (%d..%d, spread <= %d): %s\n", f.min_threads, f.max_threads,
              kFlatThreadSlack, Verdict(r.threads_flat));
  std::printf("  every main list one page a second (%" PRId64 " of %d behind): %s\n", r.pace.behind, task_count,
              Verdict(r.pace.behind == 0));
  return r;
}

// A floor run of tasks N: its threads, memory, CPU and pace.
TasksRun ReportFloor(const std::string& title, const FloorRun& run, const Window& window, int task_count) {
  const bench::ProcessFigures& b = window.to.process;
  const bench::CpuBetween cpu = bench::CpuSpent(window.from.process, b);
  TasksRun r = TasksRunOf(window, cpu, task_count);
  std::printf("%s: measured %.1f s after %.1f s of warm-up\n", title.c_str(), window.seconds, window.warmup_s);
  std::printf("floor, bench_bare_comments (pid %d)\n", static_cast<int>(run.client->pid()));
  std::printf("  threads: %d = gRPC's %d + its own %d\n", b.threads, b.GrpcThreads(), b.threads - b.GrpcThreads());
  PrintThreadNames("floor", b);
  std::printf("  memory: VmRSS %.1f MiB, RssAnon %.1f MiB\n", Mib(b.vm_rss_kib), Mib(b.rss_anon_kib));
  std::printf("  CPU in the window: %.0f ms by /proc/PID/stat (%.1f ms exact), %.2f%% of a core\n", cpu.stat_ms,
              cpu.exact_ms, cpu.exact_ms / 10.0 / window.seconds);
  PrintBusiestThreads("floor", window.from.process, b, window.seconds, run.client->pid());
  std::printf("threads over time:");
  for (const Sample& s : window.samples) std::printf(" %.0fs=%d", s.at_s, s.threads);
  std::printf("\n");
  const double bench_cpu_ms = window.to.bench_cpu_ms - window.from.bench_cpu_ms;
  std::printf("fakes (this process): %.1f ms CPU in the window, %.1f%% of a core; %d threads\n", bench_cpu_ms,
              bench_cpu_ms / 10.0 / window.seconds, window.to.bench_threads);
  PrintPace(r.pace, window.seconds);
  std::printf("CPU per main-list call: %.3f ms by /proc/PID/stat (%.3f ms exact)\n", r.per_call_stat_ms,
              r.per_call_exact_ms);
  return r;
}

template <class T>
T Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// tasks N: the worker's runs against the floor's, pair by pair, the
// medians, the targets and the RESULT line.
void ReportPairs(int task_count, const std::vector<TasksRun>& worker, const std::vector<TasksRun>& floor) {
  std::vector<double> ratios;
  std::printf(
      "worker against the floor, pair by pair (CPU per main-list call by /proc/PID/stat, threads at the end, "
      "main-list calls a second):\n");
  for (size_t i = 0; i < worker.size(); ++i) {
    const TasksRun& w = worker[i];
    const TasksRun& b = floor[i];
    const double ratio = b.per_call_stat_ms > 0 ? w.per_call_stat_ms / b.per_call_stat_ms : 0;
    ratios.push_back(ratio);
    std::printf("  pair %zu: worker %.3f ms, %d threads, %.1f/s | floor %.3f ms, %d threads, %.1f/s | ratio %.2f\n",
                i + 1, w.per_call_stat_ms, w.threads, w.pace.main_rate, b.per_call_stat_ms, b.threads, b.pace.main_rate,
                ratio);
  }
  auto median_of = [](const std::vector<TasksRun>& runs, auto figure) {
    std::vector<double> values;
    for (const TasksRun& r : runs) values.push_back(static_cast<double>(figure(r)));
    return Median(values);
  };
  auto per_call = [](const TasksRun& r) { return r.per_call_stat_ms; };
  auto threads = [](const TasksRun& r) { return r.threads; };
  auto rate = [](const TasksRun& r) { return r.pace.main_rate; };
  const double ratio = Median(ratios);
  const double w_per_call = median_of(worker, per_call), b_per_call = median_of(floor, per_call);
  std::printf("  medians: worker %.3f ms, floor %.3f ms; ratio %.2f (median of the pairs' ratios)\n", w_per_call,
              b_per_call, ratio);

  auto all = [](const std::vector<TasksRun>& runs, auto met) { return std::all_of(runs.begin(), runs.end(), met); };
  auto most_behind = [](const std::vector<TasksRun>& runs) {
    int64_t most = 0;
    for (const TasksRun& r : runs) most = std::max(most, r.pace.behind);
    return most;
  };
  auto slowest = [](const std::vector<TasksRun>& runs) {
    double slowest = runs.front().pace.slowest_rate;
    for (const TasksRun& r : runs) slowest = std::min(slowest, r.pace.slowest_rate);
    return slowest;
  };
  std::printf("targets:\n");
  std::printf("  CPU per main-list call %.2f times the floor's <= %.1f: %s\n", ratio, kMaxCpuPerCallRatio,
              Verdict(ratio > 0 && ratio <= kMaxCpuPerCallRatio));
  std::printf("  threads <= settled idle + %d per task, in every worker run: %s\n", kMaxThreadsPerTask,
              Verdict(all(worker, [](const TasksRun& r) { return r.threads_within; })));
  std::printf("  threads flat after warm-up, in every worker run: %s\n",
              Verdict(all(worker, [](const TasksRun& r) { return r.threads_flat; })));
  std::printf("  every main list one page a second, in every worker run (at most %" PRId64 " of %d behind): %s\n",
              most_behind(worker), task_count, Verdict(most_behind(worker) == 0));
  std::printf("the floor kept every main list at one page a second in every run (at most %" PRId64
              " of %d behind): %s\n",
              most_behind(floor), task_count, most_behind(floor) == 0 ? "yes" : "NO, its figures understate the floor");
  std::printf(
      "RESULT tasks %d | threads %.0f (gRPC %.0f, idle %.0f) | VmRSS %.1f MiB | RssAnon %.1f MiB | "
      "CPU/main-list call %.3f ms | main-list calls %.1f/s | slowest task %.2f pages/s | "
      "floor: threads %.0f, CPU/main-list call %.3f ms, main-list calls %.1f/s, slowest task %.2f pages/s | "
      "ratio %.2f\n",
      task_count, median_of(worker, threads), median_of(worker, [](const TasksRun& r) { return r.grpc_threads; }),
      median_of(worker, [](const TasksRun& r) { return r.idle_threads; }),
      Mib(static_cast<int64_t>(median_of(worker, [](const TasksRun& r) { return r.vm_rss_kib; }))),
      Mib(static_cast<int64_t>(median_of(worker, [](const TasksRun& r) { return r.rss_anon_kib; }))), w_per_call,
      median_of(worker, rate), slowest(worker), median_of(floor, threads), b_per_call, median_of(floor, rate),
      slowest(floor), ratio);
}

// idle: the worker with the bare client beside it, measured once.
int RunIdle(const Flags& flags) {
  CommentPages pages(0, kEndlessLists);
  RigOptions options;
  options.bare_seconds = static_cast<int>(flags.seconds);
  std::unique_ptr<Rig> rig = SetUp(options);
  if (rig == nullptr) return 1;
  std::unique_ptr<WorkerRun> run = StartWorker(*rig, options);
  if (run == nullptr) return 1;
  std::optional<Window> window = Measure(*rig, "the worker", *run->worker, run->bare.get(), pages, flags);
  if (!window) return 1;
  const WorkerFigures figures = ReportWorker("collector_bench idle", flags, *run, *window);
  ReportIdle(*run, *window, figures);
  return 0;
}

// tasks N: kPairs pairs of runs, each a worker run and then a floor run of
// `flags.seconds`, against the same fakes. Each worker starts with no task
// listed, settles, and then finds the tasks listed; the floor starts its
// tasks at once.
int RunTasks(const Flags& flags) {
  const int task_count = flags.tasks;
  CommentPages pages(task_count, kEndlessLists);
  RigOptions options;
  options.dynamic_reply_threads = task_count;
  options.serve = [&pages](fakes::AppApi& api) { pages.Serve(api); };
  std::unique_ptr<Rig> rig = SetUp(options);
  if (rig == nullptr) return 1;
  const std::vector<private_::TaskStyle> tasks = DynamicReplyTasks(task_count);

  std::printf(
      "collector_bench tasks %d: %d pairs of runs, the worker and then the floor (bench_bare_comments, "
      "%d thread%s of its own), %.0f s each\n",
      task_count, kPairs, FloorThreads(task_count), FloorThreads(task_count) == 1 ? "" : "s", flags.seconds);
  std::fflush(stdout);
  std::vector<TasksRun> worker_runs, floor_runs;
  const std::string name = "collector_bench tasks " + std::to_string(task_count);
  for (int pair = 1; pair <= kPairs; ++pair) {
    const std::string of = std::to_string(pair) + " of " + std::to_string(kPairs);
    {
      rig->server->SetTasks({});
      std::unique_ptr<WorkerRun> run = StartWorker(*rig, options);
      if (run == nullptr) return 1;
      rig->server->SetTasks(tasks);
      std::optional<Window> window = Measure(*rig, "the worker", *run->worker, nullptr, pages, flags);
      if (!window) return 1;
      std::printf("\n");
      const WorkerFigures figures = ReportWorker(name + ", worker run " + of, flags, *run, *window);
      worker_runs.push_back(ReportTasks(*run, *window, figures, task_count));
    }
    {
      std::unique_ptr<FloorRun> run = StartFloor(task_count, flags.seconds);
      std::optional<Window> window = Measure(*rig, "the floor", *run->client, nullptr, pages, flags);
      if (!window) return 1;
      std::printf("\n");
      floor_runs.push_back(ReportFloor(name + ", floor run " + of, *run, *window, task_count));
    }
    std::fflush(stdout);
  }
  std::printf("\n");
  ReportPairs(task_count, worker_runs, floor_runs);
  return 0;
}

// ---------------------------------------------------------------------------
// uploads N P and big-answers: the memory the worker gives back

// The fake task server's side of the memory modes: a task leaves the list
// as soon as its upload arrives, before the upload is answered, so that no
// later poll hands it out again; the time of the last first upload is kept.
class UploadWatch {
 public:
  // Each of `tasks` has an id of its own.
  explicit UploadWatch(std::vector<private_::TaskStyle> tasks) : total_(tasks.size()), listed_(std::move(tasks)) {}

  // Lists the tasks not yet uploaded.
  void List(fakes::TaskServer& server) {
    absl::MutexLock lock(&mu_);
    server.SetTasks(listed_);
  }

  // For RigOptions::on_call.
  void OnCall(fakes::TaskServer& server, const fakes::ReceivedCall& call) {
    if (call.method != private_::kResultUploadMethod) return;
    private_::ResultUploadReq request;
    if (!request.ParseFromString(call.request)) return;
    const std::string& id = request.result_style().task_id();
    absl::MutexLock lock(&mu_);
    // A repeated upload finds its task gone already.
    if (std::erase_if(listed_, [&](const private_::TaskStyle& task) { return task.task_id() == id; }) == 0) return;
    last_ = Steady::now();
    server.SetTasks(listed_);
  }

  size_t Uploaded() const {
    absl::MutexLock lock(&mu_);
    return total_ - listed_.size();
  }
  Steady::time_point LastUpload() const {
    absl::MutexLock lock(&mu_);
    return last_;
  }

 private:
  const size_t total_;
  mutable absl::Mutex mu_;
  std::vector<private_::TaskStyle> listed_ ABSL_GUARDED_BY(mu_);
  Steady::time_point last_ ABSL_GUARDED_BY(mu_);
};

// The worker's own memory through a memory mode's run.
struct MemoryTrace {
  bench::MemoryFigures idle, peak, end;
  double peak_at_s = 0;                              // since the tasks were listed
  double last_upload_at_s = 0;                       // the same
  std::vector<std::pair<double, int64_t>> rss_anon;  // (seconds, KiB), every `sample_every`
};

// Lists the tasks, samples the worker's memory every 100 ms until every task
// has uploaded and `flags.seconds` more have passed. Nullopt, with the
// reason on standard error, when the worker ended or the uploads did not
// all come.
std::optional<MemoryTrace> FollowMemory(Rig& rig, WorkerRun& run, UploadWatch& uploads, size_t task_count,
                                        std::chrono::seconds upload_timeout, const Flags& flags) {
  const pid_t pid = run.worker->pid();
  MemoryTrace trace;
  trace.idle = bench::ReadMemory(pid);
  trace.peak = trace.idle;
  uploads.List(*rig.server);
  const Steady::time_point start = Steady::now();
  const auto sample_every =
      std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(flags.sample_every));
  const auto after = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(flags.seconds));
  Steady::time_point next_sample = start;
  std::optional<Steady::time_point> end;
  // Bounded by the upload time-out and then by `after`.
  while (!end || Steady::now() < *end) {
    const bench::MemoryFigures now = bench::ReadMemory(pid);
    if (!now.ok || !run.worker->Running()) {
      std::fprintf(stderr, "the worker ended during the run; its output ends:\n");
      PrintOutput(*run.worker);
      return std::nullopt;
    }
    if (now.rss_anon_kib > trace.peak.rss_anon_kib) {
      trace.peak = now;
      trace.peak_at_s = Seconds(now.taken - start);
    }
    if (now.taken >= next_sample) {
      trace.rss_anon.emplace_back(Seconds(now.taken - start), now.rss_anon_kib);
      next_sample += sample_every;
    }
    if (!end && uploads.Uploaded() >= task_count) {
      trace.last_upload_at_s = Seconds(uploads.LastUpload() - start);
      end = uploads.LastUpload() + after;
    }
    if (!end && now.taken - start > upload_timeout) {
      std::fprintf(stderr, "only %zu of %zu tasks uploaded within %d s; the worker's output ends:\n",
                   uploads.Uploaded(), task_count, static_cast<int>(upload_timeout.count()));
      PrintOutput(*run.worker);
      return std::nullopt;
    }
    std::this_thread::sleep_for(100ms);
  }
  trace.end = bench::ReadMemory(pid);
  trace.rss_anon.emplace_back(Seconds(trace.end.taken - start), trace.end.rss_anon_kib);
  return trace;
}

// Prints the figures of a memory mode and its target: the RssAnon left
// `flags.seconds` after the last upload at most `limit_kib`.
void ReportMemory(const Flags& flags, const Rig& rig, const WorkerRun& worker, const MemoryTrace& trace,
                  const std::string& run, const std::string& target, int64_t limit_kib) {
  const int64_t growth = trace.peak.rss_anon_kib - trace.idle.rss_anon_kib;
  const double kept = growth > 0 ? 100.0 * static_cast<double>(trace.end.rss_anon_kib - trace.idle.rss_anon_kib) /
                                       static_cast<double>(growth)
                                 : 0;
  std::printf("worker (pid %d)\n", static_cast<int>(worker.worker->pid()));
  std::printf(
      "  RssAnon: idle %.1f MiB, peak %.1f MiB at %.1f s, %.0f s after the last upload %.1f MiB "
      "(%.1f%% of the growth kept)\n",
      Mib(trace.idle.rss_anon_kib), Mib(trace.peak.rss_anon_kib), trace.peak_at_s, flags.seconds,
      Mib(trace.end.rss_anon_kib), kept);
  std::printf("  VmRSS: idle %.1f MiB, highest (VmHWM) %.1f MiB, at the end %.1f MiB\n", Mib(trace.idle.vm_rss_kib),
              Mib(trace.end.vm_hwm_kib), Mib(trace.end.vm_rss_kib));
  std::printf("  the last upload at %.1f s; main-list calls %zu, DetailList calls %zu\n", trace.last_upload_at_s,
              rig.api->CallCount(fakes::kMainListMethod), rig.api->CallCount(fakes::kDetailListMethod));
  std::printf("RssAnon over time (s since the tasks were listed):");
  for (const auto& [at_s, kib] : trace.rss_anon) std::printf(" %.0fs=%.1fMiB", at_s, Mib(kib));
  std::printf("\n");
  std::printf("targets:\n");
  std::printf("  RssAnon %.0f s after the last upload %.1f MiB <= %s = %.1f MiB: %s\n", flags.seconds,
              Mib(trace.end.rss_anon_kib), target.c_str(), Mib(limit_kib),
              Verdict(trace.end.rss_anon_kib <= limit_kib));
  std::printf(
      "RESULT %s | RssAnon idle %.1f MiB, peak %.1f MiB, %.0f s after %.1f MiB | %.1f%% of the growth kept "
      "| VmHWM %.1f MiB\n",
      run.c_str(), Mib(trace.idle.rss_anon_kib), Mib(trace.peak.rss_anon_kib), flags.seconds,
      Mib(trace.end.rss_anon_kib), kept, Mib(trace.end.vm_hwm_kib));
}

int RunMemory(const Flags& flags) {
  const bool big = flags.mode == "big-answers";
  const int task_count = big ? kBigAnswerTasks : flags.tasks;
  CommentPages pages(task_count, ListShape{flags.pages, 1, kCommentsPerPage});
  reply::MainListReply big_page;
  if (big) big_page.add_replies()->mutable_content()->set_message(std::string(kBigAnswerBytes, 'x'));
  UploadWatch uploads(DynamicReplyTasks(task_count));

  RigOptions options;
  options.dynamic_reply_threads = task_count;
  options.serve = [&](fakes::AppApi& api) {
    if (!big) return pages.Serve(api);
    api.SetMainListHandler([&big_page](const reply::MainListReq&, reply::MainListReply* response) {
      *response = big_page;
      return grpc::Status::OK;
    });
  };
  options.on_call = [&uploads](fakes::TaskServer& server, const fakes::ReceivedCall& call) {
    uploads.OnCall(server, call);
  };
  std::unique_ptr<Rig> rig = SetUp(options);
  if (rig == nullptr) return 1;
  std::unique_ptr<WorkerRun> worker = StartWorker(*rig, options);
  if (worker == nullptr) return 1;

  const std::string run =
      big ? flags.mode : flags.mode + " " + std::to_string(task_count) + " " + std::to_string(flags.pages);
  if (big) {
    std::printf(
        "collector_bench %s: %d \"dynamic_reply\" tasks whose main-list answers are %d MiB each "
        "(refused past the worker's 4 MiB), until %.0f s after the last upload\n",
        run.c_str(), task_count, static_cast<int>(kBigAnswerBytes >> 20), flags.seconds);
  } else {
    std::printf(
        "collector_bench %s: %d \"dynamic_reply\" tasks of %d main-list pages (%d comments, the first with "
        "one sub-reply page of %d), dropped once uploaded, until %.0f s after the last upload\n",
        run.c_str(), task_count, flags.pages, kCommentsPerPage, kCommentsPerPage, flags.seconds);
  }
  std::fflush(stdout);
  const auto upload_timeout = std::chrono::seconds(big ? 120 : 2 * flags.pages + 120);
  std::optional<MemoryTrace> trace =
      FollowMemory(*rig, *worker, uploads, static_cast<size_t>(task_count), upload_timeout, flags);
  if (!trace) return 1;
  if (big) {
    ReportMemory(flags, *rig, *worker, *trace, run, "idle + 16 MiB", trace->idle.rss_anon_kib + kBigAnswerSlackKib);
  } else {
    const int64_t growth = trace->peak.rss_anon_kib - trace->idle.rss_anon_kib;
    ReportMemory(flags, *rig, *worker, *trace, run, "idle + 10% of the peak's growth",
                 trace->idle.rss_anon_kib + growth / kKeptGrowthDivisor);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// fakes: the fakes' own speed, with callers in this process.

// Runs `call` from `callers` threads until `seconds` have passed (at most
// `max_calls` calls in all) and returns the calls that succeeded.
template <class Call>
size_t Hammer(int callers, double seconds, size_t max_calls, Call call) {
  std::atomic<size_t> done{0}, failed{0};
  const Steady::time_point end =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      while (Steady::now() < end && done + failed < max_calls) {
        (call() ? done : failed)++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) std::printf("  (%zu calls failed)\n", failed.load());
  return done;
}

int RunFakes(const Flags& flags) {
  constexpr size_t kMaxCalls = 5'000'000;

  // Two app APIs: the benchmark's, which only counts calls and answers the
  // lists on gRPC's threads, and one that keeps every call and answers each
  // on a thread of its pool, as the tests' fakes do, to show what that costs.
  CommentPages pages(1, kEndlessLists);
  fakes::AppApi::Options counting_options;
  counting_options.record_calls = false;
  counting_options.lists_on_grpc_threads = true;
  fakes::AppApi counting(counting_options);
  fakes::AppApi recording;
  for (fakes::AppApi* api : {&counting, &recording}) {
    if (!api->started()) {
      std::fprintf(stderr, "the fake app API did not start: %s\n", api->error().c_str());
      return 1;
    }
    pages.Serve(*api);
  }
  auto stub_for = [](const fakes::AppApi& api) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = api.ca_pem();
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(fakes::kAppGrpcName);
    return reply::Reply::NewStub(grpc::CreateCustomChannel(api.target(), grpc::SslCredentials(ssl), args));
  };
  std::unique_ptr<reply::Reply::Stub> counting_stub = stub_for(counting);
  std::unique_ptr<reply::Reply::Stub> recording_stub = stub_for(recording);

  fakes::TaskServer server;
  server.SetTasks(DynamicReplyTasks(1000));
  std::unique_ptr<private_::Private::Stub> server_stub =
      private_::Private::NewStub(grpc::CreateChannel(server.target(), grpc::InsecureChannelCredentials()));

  auto deadline = [] { return std::chrono::system_clock::now() + 5s; };
  auto main_list = [&](reply::Reply::Stub& stub) {
    grpc::ClientContext context;
    context.set_deadline(deadline());
    reply::MainListReq request;
    request.set_oid(kFirstOid);
    request.mutable_pagination()->set_offset(R"({"type":3,"direction":1,"Data":{"cursor":7}})");
    reply::MainListReply response;
    return stub.MainList(&context, request, &response).ok();
  };
  struct Phase {
    const char* what;
    int callers;
    std::function<bool()> call;
  };
  const Phase phases[] = {
      {"app API MainList, 20-comment page, calls counted", 8, [&] { return main_list(*counting_stub); }},
      {"app API MainList, 20-comment page, calls counted", 64, [&] { return main_list(*counting_stub); }},
      {"app API MainList, 20-comment page, calls recorded (the tests' fake)", 8,
       [&] { return main_list(*recording_stub); }},
      {"app API DetailList, one short page, calls counted", 8,
       [&] {
         grpc::ClientContext context;
         context.set_deadline(deadline());
         reply::DetailListReq request;
         request.set_root(1);
         reply::DetailListReply response;
         return counting_stub->DetailList(&context, request, &response).ok();
       }},
      {"task server TaskRelease, 1000 tasks listed", 8,
       [&] {
         grpc::ClientContext context;
         context.set_deadline(deadline());
         private_::TaskReleaseReq request;
         private_::TaskReleaseReply response;
         return server_stub->TaskRelease(&context, request, &response).ok();
       }},
  };
  const double phase_s = flags.seconds / static_cast<double>(std::size(phases));
  std::printf(
      "collector_bench fakes: one connection per fake, %.1f s per line; the worker needs about\n"
      "  2 app-API calls a second per task (one MainList, one DetailList)\n",
      phase_s);
  for (const Phase& phase : phases) {
    const double cpu_before = OwnCpuMs();
    const Steady::time_point start = Steady::now();
    const size_t calls = Hammer(phase.callers, phase_s, kMaxCalls, phase.call);
    const double took = Seconds(Steady::now() - start);
    const double cpu_ms = OwnCpuMs() - cpu_before;
    std::printf("  %s, %d callers: %.0f calls a second, %.0f us CPU per call (fake and callers together)\n", phase.what,
                phase.callers, static_cast<double>(calls) / took,
                calls ? cpu_ms * 1000 / static_cast<double>(calls) : 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Flags flags = ParseFlags(argc, argv);
  // Before any thread starts: every thread and child shares the namespaces.
  if (absl::Status entered = testing_support::EnterPrivateNetwork(); !entered.ok()) {
    std::fprintf(stderr, "collector_bench needs private namespaces (run it as root): %s\n",
                 testing_support::PrivateNetworkError().c_str());
    return 1;
  }
  testing_support::ClearProxyEnvironment();
  signal(SIGPIPE, SIG_IGN);
  const int status = flags.mode == "fakes"  ? RunFakes(flags)
                     : flags.mode == "idle" ? RunIdle(flags)
                     : flags.MemoryMode()   ? RunMemory(flags)
                                            : RunTasks(flags);
  std::fflush(stdout);
  return status;
}
