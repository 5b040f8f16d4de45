// The running worker's symbol page names its own functions that the dynamic
// symbol table leaves out (those of anonymous namespaces, the compiler's
// ".cold" clones), as its full symbol table gives them, and still answers
// for other addresses as dladdr does. The test reads the worker binary's
// symbols with nm, which demangles as c++filt does.
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "e2e/worker.h"
#include "support/private_network.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testing_support::Process;

struct Symbol {
  uint64_t address;  // as linked
  uint64_t size;
  char type;         // nm's letter: 't' a local function, 'T' an exported one, ...
  std::string name;  // demangled
};

// The symbols with a size that `binary` defines, by address; `dynamic`: those
// of its dynamic symbol table only.
std::vector<Symbol> SymbolsOf(const std::string& binary, bool dynamic) {
  std::vector<std::string> args = {"--defined-only", "--numeric-sort", "--print-size", "--demangle"};
  if (dynamic) args.push_back("--dynamic");
  args.push_back(binary);
  Process nm({"/usr/bin/nm", args, "", "", {}, {}});
  EXPECT_EQ(nm.Wait(60s), 0) << nm.Stderr();
  std::vector<Symbol> symbols;
  std::istringstream lines(nm.Stdout());
  std::string line;
  while (std::getline(lines, line)) {
    // "<address> <size> <type> <name>"; a symbol without a size has no second
    // field.
    std::istringstream words(line);
    std::string address, size, type, name;
    if (!(words >> address >> size >> type) || type.size() != 1 || !std::getline(words >> std::ws, name)) continue;
    symbols.push_back({std::stoull(address, nullptr, 16), std::stoull(size, nullptr, 16), type[0], name});
  }
  return symbols;
}

bool IsFunction(const Symbol& s) { return s.type == 't' || s.type == 'T' || s.type == 'W'; }

// Of the local functions that `pick` accepts and that share their address
// with no other symbol, the one with the shortest name.
std::optional<Symbol> ShortestLocal(const std::vector<Symbol>& symbols, bool (*pick)(const std::string& name)) {
  std::optional<Symbol> found;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const Symbol& s = symbols[i];
    const bool shared = (i > 0 && symbols[i - 1].address == s.address) ||
                        (i + 1 < symbols.size() && symbols[i + 1].address == s.address);
    if (s.type != 't' || shared || !pick(s.name)) continue;
    if (!found || s.name.size() < found->name.size()) found = s;
  }
  return found;
}

// The path of the first file that process `pid` maps whose path holds `part`.
std::optional<std::string> MappedFile(pid_t pid, const std::string& part) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos && absl::StrContains(line.substr(slash), part)) return line.substr(slash);
  }
  return std::nullopt;
}

TEST(SymbolPage, NamesTheWorkersOwnFunctionsAndOthersAsBefore) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string client = std::filesystem::canonical(testing_support::ClientBinary()).string();
  const std::vector<Symbol> symbols = SymbolsOf(client, /*dynamic=*/false);
  const std::optional<Symbol> anonymous = ShortestLocal(symbols, [](const std::string& name) {
    return absl::StrContains(name, "(anonymous namespace)::") && !absl::StrContains(name, "[clone");
  });
  ASSERT_TRUE(anonymous.has_value()) << client << " has no function of an anonymous namespace";
  const std::optional<Symbol> cold =
      ShortestLocal(symbols, [](const std::string& name) { return absl::EndsWith(name, " [clone .cold]"); });
  ASSERT_TRUE(cold.has_value()) << client << " has no .cold clone";
  uint64_t end_of_functions = 0;
  for (const Symbol& s : symbols) {
    if (IsFunction(s)) end_of_functions = std::max(end_of_functions, s.address + s.size);
  }

  Worker worker;
  worker.dir().Write("client.yaml", ConfigFor(1));
  worker.dir().Write("cookies.json", "[]");
  worker.Start();
  httplib::Client http("127.0.0.1", 9090);
  http.set_read_timeout(30s);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return static_cast<bool>(http.Get("/debug/pprof/")); }, 10s))
      << worker.process().Stderr();
  const pid_t pid = worker.process().pid();
  const std::optional<uint64_t> bias = LoadBias(pid, client);
  ASSERT_TRUE(bias.has_value()) << "no mapping of " << client;

  // A function of a shared library, found as the worker maps it.
  const std::optional<std::string> library = MappedFile(pid, "/libstdc++.so");
  ASSERT_TRUE(library.has_value()) << "the worker maps no libstdc++";
  const std::optional<uint64_t> library_bias = LoadBias(pid, *library);
  ASSERT_TRUE(library_bias.has_value()) << "no mapping of " << *library;
  std::optional<uint64_t> terminate;
  for (const Symbol& s : SymbolsOf(*library, /*dynamic=*/true)) {
    // The dynamic symbol table gives the version too: "std::terminate()@@GLIBCXX_3.4".
    if (s.name.substr(0, s.name.find('@')) == "std::terminate()") terminate = s.address;
  }
  ASSERT_TRUE(terminate.has_value()) << *library << " exports no std::terminate()";

  struct Case {
    uint64_t address;                 // in the running worker
    std::optional<std::string> want;  // nullopt: left out of the page
  };
  const std::vector<Case> cases = {
      // The first and the last byte of each function.
      {*bias + anonymous->address, anonymous->name},
      {*bias + anonymous->address + anonymous->size - 1, anonymous->name},
      {*bias + cold->address, cold->name},
      {*bias + cold->address + cold->size - 1, cold->name},
      // Past the end of every function of the binary: no function holds it.
      {*bias + end_of_functions, std::nullopt},
      {*library_bias + *terminate + 1, "std::terminate()"},
  };
  std::vector<std::string> addresses;
  std::string want = "num_symbols: 1\n";
  for (const Case& c : cases) {
    addresses.push_back(absl::StrFormat("%#x", c.address));
    if (c.want) absl::StrAppend(&want, addresses.back(), " ", *c.want, "\n");
  }
  httplib::Result page = http.Post("/debug/pprof/symbol", absl::StrJoin(addresses, "+"), "text/plain");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_EQ(page->body, want);
  EXPECT_TRUE(worker.process().Running());
}

}  // namespace
}  // namespace e2e
