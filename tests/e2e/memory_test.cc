// The allocator settings of start-up, seen from outside the running worker:
// however many of its threads allocate, their heaps stay within the arenas
// that start-up allows (glibc alone makes up to eight per core).

#include "module/memory/memory.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// The heaps of glibc's arenas besides the main one: each is a reservation of
// 64 MiB aligned to its size, read-write from its start and inaccessible
// for the rest, mapped with no file.
int ArenaHeaps(pid_t pid) {
  constexpr uint64_t kHeapBytes = uint64_t{64} << 20;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  int heaps = 0;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const uint64_t start = std::strtoull(range.c_str(), nullptr, 16);
    const uint64_t end = std::strtoull(range.c_str() + range.find('-') + 1, nullptr, 16);
    if (perms == "rw-p" && inode == "0" && path.empty() && start % kHeapBytes == 0 && end - start <= kHeapBytes) {
      ++heaps;
    }
  }
  return heaps;
}

TEST(MemorySettings, TheWorkersThreadsShareNoMoreArenasThanStartUpAllows) {
  REQUIRE_PRIVATE_NETWORK();
  if (!memory::kSettingsApply) GTEST_SKIP() << "a sanitizer's allocator replaces glibc's";
  // Three times as many collectors as arenas, each allocating as it pages
  // through a comment list that never ends.
  constexpr int kTasks = 3 * memory::kMaxArenas;
  fakes::AppApi::Options options = AtTheAppHost();
  options.record_calls = false;
  fakes::AppApi api(options);
  ASSERT_TRUE(api.started()) << api.error();
  api.SetMainListHandler([](const reply::MainListReq&, reply::MainListReply* page) {
    reply::ReplyInfo& info = *page->add_replies();
    info.set_id(1);
    info.mutable_content()->set_message("a comment");
    page->mutable_cursor()->set_next(1);
    return grpc::Status::OK;
  });
  PlatformHosts hosts(kAppHostEntry, api.ca_pem());
  ASSERT_EQ(hosts.error(), "");

  fakes::TaskServer server;
  std::vector<private_::TaskStyle> tasks;
  for (int i = 0; i < kTasks; ++i) {
    private_::TaskStyle& style = tasks.emplace_back();
    style.set_task_id("dyn-" + std::to_string(i));
    style.mutable_dynamic_reply_task()->set_dynamic_id(900 + i);
    style.mutable_dynamic_reply_task()->set_oid(100 + i);
    style.mutable_dynamic_reply_task()->set_comment_type(11);
  }
  server.SetTasks(tasks);

  Worker worker;
  worker.dir().Write("client.yaml",
                     ConfigFor(server.port(), "w1", "tok", "    dynamic_reply: " + std::to_string(kTasks) + "\n"));
  worker.dir().Write("cookies.json", "[]");
  worker.Start();
  // Two pages of every list: each collector has allocated on its own thread.
  ASSERT_TRUE(api.WaitForCalls(fakes::kMainListMethod, 2 * kTasks, 20s)) << worker.process().Stdout();

  const int heaps = ArenaHeaps(worker.process().pid());
  EXPECT_GE(heaps, 1) << "threads besides the main one have arenas of their own";
  EXPECT_LE(heaps, memory::kMaxArenas - 1) << "the main arena counts towards the limit";
  EXPECT_TRUE(worker.process().Running());
}

}  // namespace
}  // namespace e2e
