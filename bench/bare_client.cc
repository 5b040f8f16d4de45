// The yardstick of the idle benchmark: the smallest program that makes the
// worker's task poll. Once a second it sends the TaskRelease the idle worker
// sends (every task kind announced with capacity 0, the client name as
// "x-md-global-client", a bearer token, a 60-second deadline) on a plain
// channel with gRPC's defaults, and nothing else: no logging, no health
// checking, no circuit breaker, no other threads of its own.
//
//   bench_bare_client --target HOST:PORT [--name NAME] [--seconds S]
//
// It stops by itself after S seconds (default 120) and prints the number of
// polls made and how many failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "proto/service/private/private.grpc.pb.h"

namespace {

constexpr char kClientMetadataKey[] = "x-md-global-client";
constexpr char kAuthorizationKey[] = "authorization";
// As long as the worker's signed token, which the fake does not check.
constexpr char kBearer[] =
    "Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJuYW1lIjoiYmFyZSIsImV4cCI6MTcwMDAwMDAwMH0."
    "c2lnbmF0dXJlLW9mLXRoZS1iYXJlLWNsaWVudC0wMDAwMDA";
constexpr const char* kTaskKinds[] = {
    "new_rank",         "old_rank",       "grab_list",     "regular_rank",
    "dynamic_reply",    "small_activity", "big_activity",  "collection_holder_rank",
    "collection_owner", "dan_mu",         "space_dynamic",
};
constexpr std::chrono::seconds kPollPeriod{1};
constexpr std::chrono::seconds kCallTimeout{60};

void Usage() {
  std::fputs("usage: bench_bare_client --target HOST:PORT [--name NAME] [--seconds S]\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string target;
  std::string name = "bare";
  int seconds = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) Usage();
    if (flag == "--target") {
      target = argv[++i];
    } else if (flag == "--name") {
      name = argv[++i];
    } else if (flag == "--seconds") {
      seconds = std::atoi(argv[++i]);
    } else {
      Usage();
    }
  }
  if (target.empty() || seconds <= 0) Usage();

  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  std::unique_ptr<private_::Private::Stub> stub = private_::Private::NewStub(channel);
  private_::TaskReleaseReq request;
  for (const char* kind : kTaskKinds) (*request.mutable_max_count())[kind] = 0;

  int polls = 0;
  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  // One poll per period, at most one per second of the run.
  for (int tick = 1; tick <= seconds; ++tick) {
    std::this_thread::sleep_until(start + tick * kPollPeriod);
    grpc::ClientContext context;
    context.AddMetadata(kClientMetadataKey, name);
    context.AddMetadata(kAuthorizationKey, kBearer);
    context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    private_::TaskReleaseReply reply;
    grpc::Status status = stub->TaskRelease(&context, request, &reply);
    ++polls;
    if (!status.ok()) ++failed;
  }
  std::printf("polls %d failed %d\n", polls, failed);
  std::fflush(stdout);
  // gRPC's threads may still run; leave without static destructors.
  std::_Exit(0);
}
