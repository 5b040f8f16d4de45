// The symbol page under load, on a real listener over loopback: a GET is
// answered while look-ups wait, and clients that post as many addresses as
// they may, ask for long pages, or post and never read their answers, keep
// nobody else from the pages and hold a bounded share of the listener's memory.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "module/concurrency/spawner.h"
#include "module/diagnostics/connection.h"
#include "module/diagnostics/pprof_pages.h"
#include "module/diagnostics/raw_client.h"
#include "module/diagnostics/server.h"
#include "module/memory/memory.h"
#include "support/thread_refusals.h"

namespace diagnostics_test {

// A function whose name, with its template arguments, runs to kilobytes.
template <class T>
__attribute__((noinline)) int LongNamed(T*) {
  return 1;
}

}  // namespace diagnostics_test

namespace {

// A look-up that the test holds open: the symbol page's dladdr, for one
// address of a shared library, waits until the test lets it go (or for at
// most a minute).
struct HeldLookup {
  absl::Mutex mu;
  const void* address ABSL_GUARDED_BY(mu) = nullptr;
  bool entered ABSL_GUARDED_BY(mu) = false;
  bool released ABSL_GUARDED_BY(mu) = false;
};

HeldLookup& Held() {
  static HeldLookup* held = new HeldLookup;
  return *held;
}

}  // namespace

// Stands in for the system's dladdr in this test binary, which the symbol
// pages call for every address outside the binary's own functions; it hands
// each call on to the system's.
extern "C" int dladdr(const void* address, Dl_info* info) noexcept {
  HeldLookup& held = Held();
  {
    absl::MutexLock lock(&held.mu);
    if (address == held.address) {
      held.entered = true;
      held.mu.AwaitWithTimeout(absl::Condition(&held.released), absl::Minutes(1));
    }
  }
  static auto* const system_dladdr = reinterpret_cast<int (*)(const void*, Dl_info*)>(dlsym(RTLD_NEXT, "dladdr"));
  return system_dladdr(address, info);
}

namespace diagnostics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Probes per load, at least; each is one connection and one GET.
constexpr int kProbes = 40;
// Of those, the share that may fail. On a machine that other jobs load
// several times over, a thread now and then waits a few hundred milliseconds
// for a processor, and it may be one on a probe's way; a probe held back that
// long between its connect and its request looks like an idle client and may
// be closed to make room for the flood of newcomers. A listener that lets its
// clients keep others out fails most probes.
constexpr int kProbesPerFailedOne = 20;
constexpr milliseconds kProbePause(20);
// A receive buffer so small that a client that does not read takes almost
// nothing of its answer.
constexpr int kTinyReceiveBuffer = 1;

std::string Hex(uintptr_t address) { return absl::StrFormat("%#x", address); }

// A libstdc++ function: dladdr looks through one of the larger symbol tables
// of this process.
uintptr_t LibraryAddress() { return reinterpret_cast<uintptr_t>(&std::terminate); }

uintptr_t LongNamedAddress() {
  return reinterpret_cast<uintptr_t>(&diagnostics_test::LongNamed<std::make_integer_sequence<int, 1000>>);
}

// The length of the line that names the symbol at `address` on a page.
std::size_t LineLength(uintptr_t address) {
  const std::string page = *SymbolPage(Hex(address), std::numeric_limits<std::size_t>::max());
  return page.size() - std::string("num_symbols: 1\n").size();
}

// `address`, "+"-separated, `count` times.
std::string Repeat(uintptr_t address, std::size_t count) {
  std::string addresses = Hex(address);
  for (std::size_t i = 1; i < count; ++i) absl::StrAppend(&addresses, "+", Hex(address));
  return addresses;
}

// As many times `address` as `bytes` hold.
std::string Fill(uintptr_t address, std::size_t bytes) {
  return Repeat(address, (bytes + 1) / (Hex(address).size() + 1));
}

// Times `address` so that its page takes about `bytes` (at most).
std::string PageOf(uintptr_t address, std::size_t bytes) {
  return Repeat(address, (bytes - std::string("num_symbols: 1\n").size()) / LineLength(address));
}

std::string SymbolPost(const std::string& addresses) {
  return absl::StrCat("POST /debug/pprof/symbol HTTP/1.1\r\nHost: a\r\nContent-Length: ", addresses.size(), "\r\n\r\n",
                      addresses);
}

// The status code of the answer at the start of `received`, or 0.
int StatusOf(const std::string& received) {
  if (received.rfind("HTTP/1.1 ", 0) != 0 || received.size() < 12) return 0;
  return std::atoi(received.substr(9, 3).c_str());
}

// Sends a look-up of `addresses` and reads only the status line of its answer.
int PostAndReadStatus(RawClient& client, const std::string& addresses) {
  std::string received;
  if (!client.SendWithin(SymbolPost(addresses), milliseconds(10000))) return -1;
  if (!client.ReadAtLeast(12, milliseconds(30000), &received)) return -2;
  return StatusOf(received);
}

struct ProbeFigures {
  Clock::duration worst{};
  int failed = 0;  // no answer, or not 200
  std::string first_failure;
  int count = 0;
};

std::string Describe(const ProbeFigures& figures) {
  return absl::StrFormat("%d probes, worst %.1f ms, %d failed%s", figures.count,
                         std::chrono::duration<double, std::milli>(figures.worst).count(), figures.failed,
                         figures.failed == 0 ? "" : " (first: " + figures.first_failure + ")");
}

// GETs of the index, one after another and each on a new connection, while
// `more` says so and at least kProbes of them; at most for `cap`. `after_each`
// (may be null) is called after each.
ProbeFigures Probe(int port, const std::function<bool()>& more, Clock::duration cap,
                   const std::function<void()>& after_each) {
  ProbeFigures figures;
  const auto give_up = Clock::now() + cap;
  while ((figures.count < kProbes || more()) && Clock::now() < give_up) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(seconds(10));
    client.set_read_timeout(seconds(10));
    const auto start = Clock::now();
    httplib::Result index = client.Get("/debug/pprof/");
    const Clock::duration took = Clock::now() - start;
    ++figures.count;
    figures.worst = std::max(figures.worst, took);
    if (!index || index->status != 200) {
      if (++figures.failed == 1) {
        figures.first_failure = index ? absl::StrCat("status ", index->status) : httplib::to_string(index.error());
      }
    }
    if (after_each) after_each();
    std::this_thread::sleep_for(kProbePause);
  }
  return figures;
}

// What a reader waits after an answer before it posts again: a refusal
// comes at once, and readers that post in a tight loop would mostly load
// the machine, not the listener.
constexpr milliseconds kReaderPause(10);

struct Load {
  std::string name;
  int readers;      // clients that post again kReaderPause after their answer
  int non_readers;  // clients that post once, on a connection each, and never read
  std::string addresses;
};

// Runs `load` against the listener on `port` and probes it meanwhile: until
// every reader has had two answers and every non-reader has sent its
// request, and at least kProbes times. `after_each` as for Probe.
ProbeFigures ProbeUnder(int port, const Load& load, const std::function<void()>& after_each = nullptr) {
  const std::string request = SymbolPost(load.addresses);
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < load.readers; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(seconds(30));
        if (client.Post("/debug/pprof/symbol", load.addresses, "text/plain")) ++answers;
        std::this_thread::sleep_for(kReaderPause);
      }
    });
  }
  std::vector<std::unique_ptr<RawClient>> non_readers;
  std::atomic<bool> sent{load.non_readers == 0};
  std::thread posting([&] {
    for (int i = 0; i < load.non_readers && !stop; ++i) {
      non_readers.push_back(std::make_unique<RawClient>(port, kTinyReceiveBuffer));
      non_readers.back()->SendWithin(request, milliseconds(2000));
    }
    sent = true;
  });
  ProbeFigures figures = Probe(
      port, [&] { return answers < 2 * load.readers || !sent; }, seconds(90), after_each);
  stop = true;
  posting.join();
  for (std::thread& reader : readers) reader.join();
  return figures;
}

// The loads that the listener is probed under.
std::vector<Load> HostileLoads() {
  return {
      {"8 clients posting 256 KiB", 8, 0, Fill(LibraryAddress(), 256 * 1024)},
      {"8 clients posting up to the body limit", 8, 0, Fill(LibraryAddress(), kMaxBodyBytes)},
      {"70 clients posting 256 KiB that never read", 0, 70, Fill(LibraryAddress(), 256 * 1024)},
      {"70 clients posting up to the body limit that never read", 0, 70, Fill(LibraryAddress(), kMaxBodyBytes)},
      {"70 clients asking for 1 MiB pages that never read", 0, 70, PageOf(LongNamedAddress(), 1024 * 1024)},
  };
}

// A listener on a free port of 127.0.0.1, served on a thread.
class SymbolClientsTest : public testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<std::unique_ptr<Server>> server = Server::Listen("127.0.0.1", 0, nullptr, options_);
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    serving_.join();
    EXPECT_TRUE(absl::IsCancelled(served_)) << served_;
  }

  int port() const { return server_->port(); }

  // Declared before the server, which it must outlive.
  std::optional<concurrency::Spawner> spawner_;
  ListenerOptions options_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  absl::Status served_;
};

TEST_F(SymbolClientsTest, SymbolClientsKeepNoGetOut) {
  for (const Load& load : HostileLoads()) {
    const ProbeFigures figures = ProbeUnder(port(), load);
    std::printf("%s: %s\n", load.name.c_str(), Describe(figures).c_str());
    EXPECT_LE(figures.failed, figures.count / kProbesPerFailedOne) << load.name << ": " << Describe(figures);
  }
}

TEST_F(SymbolClientsTest, AGetIsAnsweredWhileALookUpIsHeldOpen) {
  // Of a shared library, which the symbol page asks dladdr about; and none
  // that the other tests look up.
  const void* marker = reinterpret_cast<const void*>(&std::rethrow_exception);
  HeldLookup& held = Held();
  {
    absl::MutexLock lock(&held.mu);
    held.address = marker;
  }
  RawClient lookup(port());
  ASSERT_TRUE(lookup.SendWithin(SymbolPost(Hex(reinterpret_cast<uintptr_t>(marker))), milliseconds(10000)));
  {
    absl::MutexLock lock(&held.mu);
    ASSERT_TRUE(held.mu.AwaitWithTimeout(absl::Condition(&held.entered), absl::Seconds(30)))
        << "the look-up never began";
  }

  httplib::Client client("127.0.0.1", port());
  client.set_read_timeout(seconds(20));
  httplib::Result index = client.Get("/debug/pprof/");
  std::string received;
  const bool lookup_answered = lookup.ReadAtLeast(1, milliseconds(0), &received);
  {
    absl::MutexLock lock(&held.mu);
    held.released = true;
  }
  ASSERT_TRUE(index) << httplib::to_string(index.error());
  EXPECT_EQ(index->status, 200);
  EXPECT_FALSE(lookup_answered) << received;

  // Let go, the look-up is answered.
  ASSERT_TRUE(lookup.ReadAtLeast(12, milliseconds(30000), &received)) << received;
  EXPECT_EQ(StatusOf(received), 200) << received;
}

TEST_F(SymbolClientsTest, PagesHeldForClientsStayWithinTheirBound) {
  // Pages of a third of the bound each: three are held for clients that do
  // not take them, and the others are refused until one is let go.
  const std::string third = PageOf(LongNamedAddress(), options_.symbol_pages_bytes / 3);
  ASSERT_LE(third.size(), kMaxBodyBytes);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<int> statuses;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RawClient>(port(), kTinyReceiveBuffer));
    ASSERT_TRUE(clients.back()->connected());
    statuses.push_back(PostAndReadStatus(*clients.back(), third));
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 503, 503, 503}));

  clients.front().reset();  // its page goes with its connection
  for (int i = 0; i < 300; ++i) {
    RawClient next(port(), kTinyReceiveBuffer);
    statuses.push_back(PostAndReadStatus(next, third));
    if (statuses.back() != 503) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(statuses.back(), 200);

  // A page longer than the bound alone is not made.
  const std::size_t most = (kMaxBodyBytes + 1) / (Hex(LongNamedAddress()).size() + 1);
  ASSERT_GT(LineLength(LongNamedAddress()) * most, options_.symbol_pages_bytes);
  const std::string too_long = Repeat(LongNamedAddress(), most);
  httplib::Client client("127.0.0.1", port());
  client.set_read_timeout(seconds(30));
  httplib::Result refused = client.Post("/debug/pprof/symbol", too_long, "text/plain");
  ASSERT_TRUE(refused) << httplib::to_string(refused.error());
  EXPECT_EQ(refused->status, 413) << refused->body;
  EXPECT_NE(refused->body.find("ask for fewer"), std::string::npos) << refused->body;
}

// Four connections, and room for each to hold a page that its client does
// not take.
class FourConnectionsTest : public SymbolClientsTest {
 protected:
  FourConnectionsTest() {
    options_.max_connections = 4;
    options_.symbol_pages_bytes = 64 * 1024 * 1024;
  }

  // Fills every connection with a client that sends `request`, reads the
  // status line of its answer (`status`) and holds on; then a newcomer's GET
  // is answered at once. A refused client's connection lingers for a second,
  // an answer not taken holds one for the write deadline of ten.
  void ExpectANewcomerLetIn(const std::string& request, int status, std::vector<std::unique_ptr<RawClient>>& holders) {
    for (std::size_t i = 0; i < options_.max_connections; ++i) {
      holders.push_back(std::make_unique<RawClient>(port(), kTinyReceiveBuffer));
      std::string received;
      ASSERT_TRUE(holders.back()->SendWithin(request, milliseconds(10000))) << i;
      ASSERT_TRUE(holders.back()->ReadAtLeast(12, milliseconds(30000), &received)) << i;
      ASSERT_EQ(StatusOf(received), status) << i << ": " << received;
    }
    const auto start = Clock::now();
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(seconds(20));
    httplib::Result index = client.Get("/debug/pprof/");
    const auto took = Clock::now() - start;
    ASSERT_TRUE(index) << httplib::to_string(index.error());
    EXPECT_EQ(index->status, 200);
    EXPECT_LT(took, milliseconds(500));
  }
};

TEST_F(FourConnectionsTest, ClientsThatNeverTakeTheirAnswersMakeRoomForANewcomer) {
  // Pages longer than any socket buffer takes.
  constexpr std::size_t kPageBytes = 12 * 1024 * 1024;
  std::vector<std::unique_ptr<RawClient>> holders;
  ExpectANewcomerLetIn(SymbolPost(PageOf(LongNamedAddress(), kPageBytes)), 200, holders);
  // The one that had waited longest made room: its answer was cut short.
  std::string received;
  EXPECT_TRUE(holders.front()->ReadUntilClosed(seconds(10), &received));
  EXPECT_LT(received.size(), kPageBytes / 2);
}

TEST_F(FourConnectionsTest, RefusedClientsThatLingerMakeRoomForANewcomer) {
  std::vector<std::unique_ptr<RawClient>> holders;
  ExpectANewcomerLetIn(
      absl::StrCat("POST /debug/pprof/symbol HTTP/1.1\r\nHost: a\r\nContent-Length: ", kMaxBodyBytes + 1, "\r\n\r\n"),
      413, holders);
}

// The symbol look-ups' first thread is refused.
class RefusedThreadTest : public SymbolClientsTest {
 protected:
  RefusedThreadTest() {
    spawner_.emplace(testing_support::RefuseThreads({.first = 1}));
    options_.spawner = &*spawner_;
  }
};

TEST_F(RefusedThreadTest, ALookUpWithoutAThreadIsAnswered503AndTheNextOneIsResolved) {
  const std::string address = Hex(LibraryAddress());
  httplib::Client client("127.0.0.1", port());
  client.set_read_timeout(seconds(30));
  testing::internal::CaptureStderr();
  httplib::Result refused = client.Post("/debug/pprof/symbol", address, "text/plain");
  const std::string told = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused) << httplib::to_string(refused.error());
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("no thread for symbol look-ups"), std::string::npos) << refused->body;
  EXPECT_NE(told.find("no thread for symbol look-ups"), std::string::npos) << told;

  httplib::Result resolved = client.Post("/debug/pprof/symbol", address, "text/plain");
  ASSERT_TRUE(resolved) << httplib::to_string(resolved.error());
  EXPECT_EQ(resolved->status, 200);
  EXPECT_NE(resolved->body.find("std::terminate()"), std::string::npos) << resolved->body;
}

// RssAnon of this process, in KiB; -1 when it cannot be read.
long RssAnonKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(1);
}

// In a process of its own, with the worker's allocator settings: after the
// hostile loads, the listener's memory comes back within a few MiB.
void CheckMemoryComesBack() {
  if (!memory::Configure().ok()) Fail("cannot apply the allocator settings");
  absl::StatusOr<std::unique_ptr<Server>> server = Server::Listen("127.0.0.1", 0, nullptr);
  if (!server.ok()) Fail(std::string(server.status().message()));
  std::thread serving([&] { (*server)->Serve().IgnoreError(); });
  const int port = (*server)->port();
  const std::vector<Load> loads = HostileLoads();

  // Once lightly, so that what stays for good (thread arenas, buffers) is
  // there before the count.
  for (const Load& load : loads) {
    ProbeUnder(port, {load.name, std::min(load.readers, 1), std::min(load.non_readers, 1), load.addresses});
  }
  const long before = RssAnonKiB();
  long peak = before;
  for (const Load& load : loads) ProbeUnder(port, load, [&] { peak = std::max(peak, RssAnonKiB()); });
  // The last clients' connections close a moment after the clients.
  constexpr long kSlackKiB = 4 * 1024;
  long after = RssAnonKiB();
  for (int i = 0; i < 100 && after > before + kSlackKiB; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    after = RssAnonKiB();
  }
  std::fprintf(stderr, "RssAnon: %ld KiB before the loads, %ld KiB at most during them, %ld KiB after\n", before, peak,
               after);
  if (before < 0 || after > before + kSlackKiB) Fail("the memory did not come back");
  (*server)->Stop();
  serving.join();
  std::_Exit(0);
}

TEST(SymbolClientsMemoryTest, MemoryComesBackAfterTheLoads) {
  if (!memory::kSettingsApply) GTEST_SKIP() << "the sanitizer's allocator takes no settings and keeps what is freed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckMemoryComesBack(), testing::ExitedWithCode(0), "RssAnon: ");
}

}  // namespace
}  // namespace diagnostics
