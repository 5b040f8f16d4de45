// The names of the running worker's threads, as `top -H`, `perf` and `gdb`
// show them: each thread the worker starts says what it runs, and only the
// main thread keeps the process's name.

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/worker.h"
#include "fakes/app_api.h"
#include "fakes/task_server.h"
#include "proto/bilibili/main/reply/reply.pb.h"
#include "proto/service/private/private_client.h"
#include "support/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace reply = fakes::reply;

// The names of the threads of `pid`, from /proc/PID/task/*/comm.
std::vector<std::string> ThreadNames(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> names;
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += "\"" + name + "\" ";
  return text;
}

TEST(ThreadNames, EveryThreadTheWorkerStartsIsNamedForWhatItRuns) {
  REQUIRE_PRIVATE_NETWORK();
  // A comment list that never ends keeps the task, and its loop, running.
  fakes::AppApi::Options options = AtTheAppHost();
  options.record_calls = false;
  fakes::AppApi api(options);
  ASSERT_TRUE(api.started()) << api.error();
  api.SetMainListHandler([](const reply::MainListReq&, reply::MainListReply* page) {
    page->add_replies()->set_id(1);
    page->mutable_cursor()->set_next(1);
    return grpc::Status::OK;
  });
  PlatformHosts hosts(kAppHostEntry, api.ca_pem());
  ASSERT_EQ(hosts.error(), "");

  fakes::TaskServer server;
  private_::TaskStyle style;
  style.set_task_id("dyn-1");
  style.mutable_dynamic_reply_task()->set_dynamic_id(900);
  style.mutable_dynamic_reply_task()->set_oid(100);
  style.mutable_dynamic_reply_task()->set_comment_type(11);
  server.SetTasks({style});

  Worker worker;
  worker.dir().Write("client.yaml", ConfigFor(server.port(), "w1", "tok", "    dynamic_reply: 1\n"));
  worker.dir().Write("cookies.json", "[]");
  worker.Start();
  ASSERT_TRUE(api.WaitForCalls(fakes::kMainListMethod, 2, 20s)) << worker.process().Stdout();

  const std::vector<std::string> names = ThreadNames(worker.process().pid());
  // The task's loop, the poll's job thread, the diagnostics listener and
  // the task server's health watch run now.
  for (const char* want : {"loop 1", "poll", "diagnostics", "health watch"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), want), 1) << want << " among " << Listed(names);
  }
  // gRPC's own threads carry names of their own ("grpc_global_tim",
  // "default-executo"); a thread of ours left unnamed keeps the process's.
  EXPECT_EQ(std::count(names.begin(), names.end(), "client"), 1)
      << "only the main thread is named \"client\" among " << Listed(names);
  EXPECT_TRUE(worker.process().Running());
}

}  // namespace
}  // namespace e2e
