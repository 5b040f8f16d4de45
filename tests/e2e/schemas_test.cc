// Every schema file is registered in the running worker, not only in test
// binaries that link the schemas. The worker cannot list its pool, so the
// test looks for each generated file's descriptor table in the worker's own
// image through its symbol page: the table is defined in the object file
// whose start-up code registers the file, so a table that the running worker
// resolves by name was linked into it and registered before main.
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "e2e/worker.h"
#include "support/private_network.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testing_support::Process;

// protoc names a file's descriptor table after the file's path, writing each
// character other than a letter or digit as "_" and two hex digits.
std::string DescriptorTableSymbol(const std::string& file) {
  std::string symbol = "descriptor_table_";
  for (unsigned char c : file) {
    if (std::isalnum(c)) {
      symbol += static_cast<char>(c);
    } else {
      symbol += absl::StrFormat("_%02x", c);
    }
  }
  return symbol;
}

// The exported symbols that `binary` defines, by name, with their addresses
// as linked.
std::map<std::string, uint64_t> DefinedSymbols(const std::string& binary) {
  Process nm({"/usr/bin/nm", {"-D", "--defined-only", binary}, "", "", {}, {}});
  EXPECT_EQ(nm.Wait(30s), 0) << nm.Stderr();
  std::map<std::string, uint64_t> symbols;
  std::istringstream lines(nm.Stdout());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address, kind, name;
    if (words >> address >> kind >> name) symbols[name] = std::stoull(address, nullptr, 16);
  }
  return symbols;
}

TEST(Schemas, EveryFileIsRegisteredInTheRunningWorker) {
  REQUIRE_PRIVATE_NETWORK();
  const std::vector<std::string> files = {
      "proto/service/private/private.proto",
      "proto/bilibili/metadata/metadata.proto",
      "proto/bilibili/metadata/device/device.proto",
      "proto/bilibili/metadata/fawkes/fawkes.proto",
      "proto/bilibili/metadata/locale/locale.proto",
      "proto/bilibili/metadata/network/network.proto",
      "proto/bilibili/pagination/pagination.proto",
      "proto/bilibili/main/reply/reply.proto",
      "proto/grpc/health/v1/health.proto",
      "proto/bilibili/im/type/type.proto",
      "proto/bilibili/im/im.proto",
      "proto/bilibili/app/middleware/preload/preload.proto",
      "proto/bilibili/dagw/common/common.proto",
      "proto/bilibili/dagw/plugin/plugin.proto",
      "proto/bilibili/dagw/avatar/avatar.proto",
      "proto/bilibili/app/dynamic/dynamic/dynamic.proto",
      // No code of the worker names a type of this file.
      "proto/svga/svga.proto",
  };
  const std::string client = std::filesystem::canonical(testing_support::ClientBinary()).string();
  const std::map<std::string, uint64_t> symbols = DefinedSymbols(client);

  Worker worker;
  worker.dir().Write("client.yaml", ConfigFor(1));
  worker.dir().Write("cookies.json", "[]");
  worker.Start();
  httplib::Client http("127.0.0.1", 9090);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return static_cast<bool>(http.Get("/debug/pprof/")); }, 10s))
      << worker.process().Stderr();
  const std::optional<uint64_t> bias = LoadBias(worker.process().pid(), client);
  ASSERT_TRUE(bias.has_value()) << "no mapping of " << client;

  std::vector<std::string> addresses;
  std::vector<std::string> wanted;
  for (const std::string& file : files) {
    const std::string symbol = DescriptorTableSymbol(file);
    auto found = symbols.find(symbol);
    ASSERT_NE(found, symbols.end()) << symbol << " is not exported by " << client;
    addresses.push_back(absl::StrFormat("%#x", *bias + found->second));
    wanted.push_back(addresses.back() + " " + symbol);
  }
  httplib::Result page = http.Post("/debug/pprof/symbol", absl::StrJoin(addresses, "+"), "text/plain");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "num_symbols: 1\n" + absl::StrJoin(wanted, "\n") + "\n");
  EXPECT_TRUE(worker.process().Running());
}

}  // namespace
}  // namespace e2e
