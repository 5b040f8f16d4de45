// Experiment: a call answered by a header block that never ends.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include "fakes/app_api.h"
#include "support/header_flood_peer.h"
#include "support/test_certs.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HeaderFloodPeer;

// Sums the CPU time of every thread in the process, the peer's thread included, in nanoseconds;
// the test takes the peer's share out afterwards so that the client's own work remains.
int64_t ProcessCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}
// Reads the first field of the thread's schedstat, its time on the CPU in nanoseconds. If the file
// cannot be opened or read, for instance because the thread has gone, the result stays 0.
int64_t ThreadCpuNs(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  int64_t ns = 0;
  in >> ns;
  return ns;
}

// Finds the line that starts with "RssAnon:" and parses the number after those 8 characters; atol
// skips the spaces and stops at the unit. Returns -1 if no such line exists.
long RssAnonKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

// One channel setup to try: a label for the printed line and the integer channel arguments it
// sets.
struct Candidate {
  std::string name;
  std::vector<std::pair<std::string, int>> args;
};

TEST(HeaderFlood, Measure) {
  auto made = testing_support::MakeTestCertificates({"127.0.0.1", fakes::kAppGrpcName});
  ASSERT_TRUE(made.ok());
  const char* deadline_env = std::getenv("FLOOD_DEADLINE_MS");
  // Defaults to 2000 ms when FLOOD_DEADLINE_MS is unset. A value that is not a number gives 0,
  // which puts the deadline at the moment the call starts.
  const auto call_deadline = std::chrono::milliseconds(deadline_env ? std::atoi(deadline_env) : 2000);
  std::vector<Candidate> candidates = {
      {"none", {}},
      {"max_metadata_size=1024", {{"grpc.max_metadata_size", 1024}}},
      {"max_metadata_size=16384", {{"grpc.max_metadata_size", 16384}}},
      {"absolute_max_metadata_size=16384", {{"grpc.absolute_max_metadata_size", 16384}}},
      {"keepalive 1s/1s", {{"grpc.keepalive_time_ms", 1000}, {"grpc.keepalive_timeout_ms", 1000}}},
      {"client_idle_timeout_ms=1000", {{"grpc.client_idle_timeout_ms", 1000}}},
  };
  const char* fills = std::getenv("FLOOD_FILLS");
  std::vector<HeaderFloodPeer::Fill> fill_list;
  // FLOOD_FILLS chooses the fills, one per letter, in order; the default "efl" runs all three. 'e'
  // and 'f' map to their fills, and any other letter selects the one long value.
  for (const char* f = fills ? fills : "efl"; *f; ++f) {
    fill_list.push_back(*f == 'e'   ? HeaderFloodPeer::Fill::kNothing
                        : *f == 'f' ? HeaderFloodPeer::Fill::kHeaderFields
                                    : HeaderFloodPeer::Fill::kOneLongValue);
  }
  const char* only = std::getenv("FLOOD_ONLY");
  for (const auto fill : fill_list) {
    for (const Candidate& c : candidates) {
      // FLOOD_ONLY keeps only the candidates whose label contains it as a substring; for example
      // "metadata" keeps three of the six.
      if (only && c.name.find(only) == std::string::npos) continue;
      // Every fill and candidate pair gets a fresh peer and channel, so the counters and
      // connection state of one run never carry into the next.
      HeaderFloodPeer peer({.cert_pem = made->cert_pem, .key_pem = made->key_pem, .fill = fill, .flood_limit = 12s});
      ASSERT_TRUE(peer.ok());
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = made->ca_pem;
      grpc::ChannelArguments args;
      // 4 << 20 is 4 MiB, the same receive limit for every candidate, so that only the candidate's
      // own arguments differ between runs.
      args.SetMaxReceiveMessageSize(4 << 20);
      args.SetSslTargetNameOverride(fakes::kAppGrpcName);
      for (const auto& [key, value] : c.args) args.SetInt(key, value);
      auto channel =
          grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(peer.port()), grpc::SslCredentials(ssl), args);
      auto stub = fakes::reply::Reply::NewStub(channel);
      grpc::ClientContext context;
      const auto start = std::chrono::steady_clock::now();
      // The deadline is set on the system clock, which gRPC needs, while the elapsed times are
      // measured on the steady clock.
      context.set_deadline(std::chrono::system_clock::now() + call_deadline);
      fakes::reply::MainListReply reply;
      // Wait for the connection first, so the CPU counts the flood only.
      const int64_t cpu0 = ProcessCpuNs();
      // peer0 is 0 while the peer has no thread id yet.
      const int64_t peer0 = peer.Tid() ? ThreadCpuNs(peer.Tid()) : 0;
      grpc::Status status = stub->MainList(&context, fakes::reply::MainListReq(), &reply);
      const auto returned = std::chrono::steady_clock::now();
      const int64_t cpu1 = ProcessCpuNs();
      const int64_t peer1 = ThreadCpuNs(peer.Tid());
      // The three seconds after the call returns show whether the flood keeps the client busy once
      // the call has failed.
      std::this_thread::sleep_for(3s);
      const int64_t cpu2 = ProcessCpuNs();
      const long rss = RssAnonKib();
      // After the peer has ended, its thread's count is held at peer1, so the peer's CPU in this
      // window reads as zero.
      const int64_t peer2 = peer.Ended() ? peer1 : ThreadCpuNs(peer.Tid());
      const bool ended = peer.Ended();
      const bool closed = peer.ClientClosed();
      const uint64_t frames = peer.Frames();
      // A second call on the same channel during the flood.
      grpc::ClientContext second;
      // A one-second deadline shows whether the channel can still serve a call while the first
      // flood may still be running.
      second.set_deadline(std::chrono::system_clock::now() + 1s);
      const auto second_start = std::chrono::steady_clock::now();
      grpc::Status second_status = stub->MainList(&second, fakes::reply::MainListReq(), &reply);
      const auto second_took = std::chrono::steady_clock::now() - second_start;
      peer.Stop();
      auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
      // The client's CPU is the process CPU minus the peer thread's CPU, in milliseconds. For
      // example, 900 ms for the process and 600 ms for the peer print as 300 ms.
      std::printf(
          "fill=%s %-34s call %5ld ms code=%d msg=\"%.60s\" | client CPU during call %5ld ms, in 3 s after %5ld ms | "
          "peer frames %8lu ended=%d client_closed=%d | second call %ld ms code=%d \"%.50s\" RssAnon %ld KiB\n",
          fill == HeaderFloodPeer::Fill::kNothing        ? "empty "
          : fill == HeaderFloodPeer::Fill::kHeaderFields ? "fields"
                                                         : "long  ",
          c.name.c_str(), ms(returned - start), static_cast<int>(status.error_code()), status.error_message().c_str(),
          static_cast<long>((cpu1 - cpu0 - (peer1 - peer0)) / 1000000),
          static_cast<long>((cpu2 - cpu1 - (peer2 - peer1)) / 1000000), static_cast<unsigned long>(frames), ended,
          closed, ms(second_took), static_cast<int>(second_status.error_code()), second_status.error_message().c_str(),
          rss);
      // Each line is flushed as soon as it is printed, so the results already printed remain even
      // if a later run hangs or aborts.
      std::fflush(stdout);
    }
  }
}

}  // namespace
