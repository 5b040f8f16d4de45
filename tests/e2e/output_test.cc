// The worker's outputs when the reader of its standard output goes away.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/worker.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST(Output, AReaderThatGoesAwayLeavesTheWorkerLoggingToItsFile) {
  REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    bool stderr_too;  // `client 2>&1 | head -c 100` rather than `client | head -c 100`
  };
  for (const Case& c : std::vector<Case>{{"standard output", false}, {"standard output and error", true}}) {
    SCOPED_TRACE(c.name);
    Worker worker;
    // Nothing listens on port 1: an error entry every second.
    worker.dir().Write("client.yaml", ConfigFor(1));
    worker.dir().Write("cookies.json", "[]");
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    worker.Start("", {}, pipe_ends[1], c.stderr_too ? pipe_ends[1] : -1);
    close(pipe_ends[1]);

    // The reader takes the first bytes and goes.
    pollfd readable{.fd = pipe_ends[0], .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&readable, 1, 10'000), 1) << "nothing written in 10 s";
    char first[100];
    ASSERT_GT(read(pipe_ends[0], first, sizeof first), 0) << worker.process().Stderr();
    close(pipe_ends[0]);

    // Every entry from now on meets a pipe without a reader.
    const size_t before = worker.FileEntries().size();
    testing_support::WaitUntil([&] { return worker.FileEntries().size() >= before + 2 || !worker.process().Running(); },
                               10s);
    ASSERT_TRUE(worker.process().Running()) << "ended with status " << worker.process().Wait(0ms).value_or(-1);
    EXPECT_GE(worker.FileEntries().size(), before + 2);
    if (!c.stderr_too) {
      EXPECT_NE(worker.process().Stderr().find(" write error: write /dev/stdout: Broken pipe\n"), std::string::npos)
          << worker.process().Stderr();
    }

    // A stop from outside still ends it.
    ASSERT_EQ(kill(worker.process().pid(), SIGTERM), 0);
    EXPECT_EQ(worker.process().Wait(10s), 128 + SIGTERM);
  }
}

}  // namespace
}  // namespace e2e
