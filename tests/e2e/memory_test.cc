// The allocator settings of start-up, seen from outside the running worker:
// however many of its threads allocate, their heaps stay within the arenas
// that start-up allows (glibc alone makes up to eight per core).

#include "module/memory/memory.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <istream>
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

// The heaps of glibc's arenas besides the main one, in the text of a
// /proc/PID/maps. glibc reserves each heap as one mapping of 64 MiB
// (HEAP_MAX_SIZE on 64-bit: twice the largest mmap threshold it allows, not
// the threshold set) aligned to its size, mapped with no file and
// inaccessible, and makes read-write what the heap uses from its start. The
// maps show it as a read-write mapping on a 64 MiB boundary followed at once
// by an inaccessible one that ends exactly 64 MiB after that boundary. Only
// such a pair counts: another anonymous mapping can start on a 64 MiB
// boundary by chance, but has no such rest.
//
// A heap that has grown to the full 64 MiB has no rest: it is one read-write
// mapping of 64 MiB, which nothing in its line tells apart from any other
// anonymous mapping of that size and alignment. It is not counted: glibc
// opens a new heap for the arena when the full one cannot hold the next
// growth, and that heap has its rest, so the arena is counted there (counting
// the full heap too would count the arena twice); at most an arena whose
// heap is exactly full and has not needed more since goes uncounted, which
// can only make the count lower.
int ArenaHeapsIn(std::istream& maps) {
  constexpr uint64_t kHeapBytes = uint64_t{64} << 20;
  struct Mapping {
    uint64_t start = 0, end = 0;
    std::string perms;
    bool anonymous = false;
  };
  std::vector<Mapping> mappings;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    Mapping& mapping = mappings.emplace_back();
    mapping.start = std::strtoull(range.c_str(), nullptr, 16);
    mapping.end = std::strtoull(range.c_str() + range.find('-') + 1, nullptr, 16);
    mapping.perms = perms;
    mapping.anonymous = inode == "0" && path.empty();
  }
  int heaps = 0;
  // The maps list mappings by address, so a heap's rest is the next line.
  for (size_t i = 0; i + 1 < mappings.size(); ++i) {
    const Mapping& used = mappings[i];
    const Mapping& rest = mappings[i + 1];
    if (used.perms == "rw-p" && used.anonymous && used.start % kHeapBytes == 0 && rest.perms == "---p" &&
        rest.anonymous && rest.start == used.end && rest.end == used.start + kHeapBytes) {
      ++heaps;
    }
  }
  return heaps;
}

int ArenaHeaps(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  return ArenaHeapsIn(maps);
}

TEST(MemorySettings, ArenaHeapsAreTheReservationsGlibcMakesForThem) {
  struct Case {
    std::string name;
    std::string maps;
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {"a heap: used part and its rest",
            "7fa164000000-7fa164021000 rw-p 00000000 00:00 0 \n"
            "7fa164021000-7fa168000000 ---p 00000000 00:00 0 \n",
            1},
           {"two heaps and a thread's stack",
            "7fa160000000-7fa160400000 rw-p 00000000 00:00 0 \n"
            "7fa160400000-7fa164000000 ---p 00000000 00:00 0 \n"
            "7fa164000000-7fa164021000 rw-p 00000000 00:00 0 \n"
            "7fa164021000-7fa168000000 ---p 00000000 00:00 0 \n"
            "7fa16b5d3000-7fa16b5d4000 ---p 00000000 00:00 0 \n"
            "7fa16b5d4000-7fa16bdd4000 rw-p 00000000 00:00 0 \n",
            2},
           {"a read-write mapping on a 64 MiB boundary alone",
            "7fa164000000-7fa164800000 rw-p 00000000 00:00 0 \n"
            "7fa16b5d3000-7fa16b5d4000 ---p 00000000 00:00 0 \n",
            0},
           {"a heap grown to the full 64 MiB", "7fa164000000-7fa168000000 rw-p 00000000 00:00 0 \n", 0},
           {"an inaccessible rest alone", "7fa164021000-7fa168000000 ---p 00000000 00:00 0 \n", 0},
           {"a pair that ends short of 64 MiB",
            "7fa164000000-7fa164021000 rw-p 00000000 00:00 0 \n"
            "7fa164021000-7fa166000000 ---p 00000000 00:00 0 \n",
            0},
           {"a pair that runs past 64 MiB",
            "7fa164000000-7fa164021000 rw-p 00000000 00:00 0 \n"
            "7fa164021000-7fa168001000 ---p 00000000 00:00 0 \n",
            0},
           {"a pair off the 64 MiB boundary",
            "7fa164001000-7fa164021000 rw-p 00000000 00:00 0 \n"
            "7fa164021000-7fa168001000 ---p 00000000 00:00 0 \n",
            0},
           {"a pair with a gap",
            "7fa164000000-7fa164021000 rw-p 00000000 00:00 0 \n"
            "7fa164022000-7fa168000000 ---p 00000000 00:00 0 \n",
            0},
           {"a pair mapped from a file",
            "7fa164000000-7fa164021000 rw-p 00000000 08:01 1234 /tmp/data\n"
            "7fa164021000-7fa168000000 ---p 00000000 08:01 1234 /tmp/data\n",
            0},
       }) {
    std::istringstream maps(c.maps);
    EXPECT_EQ(ArenaHeapsIn(maps), c.want) << c.name;
  }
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
