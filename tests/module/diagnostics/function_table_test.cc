/*
 * Checks that FunctionTable::Read, given an executable and MainProgramBias, gives the names of
 * functions at code addresses in the running program. After objcopy --strip-all, only exported
 * functions can still be named; a function in an anonymous namespace then has no name. Both tables
 * are read, and each is asked for both functions by address.
 */
#include "module/diagnostics/function_table.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace diagnostics_test {

// Kept out of line so that it has code of its own at a fixed address.
__attribute__((noinline)) int TabledExportedFunction(int x) { return x + 11; }

namespace {
// The anonymous namespace gives this function internal linkage, so it has no exported symbol.
__attribute__((noinline)) int TabledLocalFunction(int x) { return x + 13; }
}  // namespace

}  // namespace diagnostics_test

namespace diagnostics {
namespace {

uint64_t CodeAddress(int (*function)(int)) { return reinterpret_cast<uintptr_t>(function); }

TEST(FunctionTableTest, AStrippedExecutableGivesItsExportedFunctionsOnly) {
  testing_support::TempDir dir;
  const std::string stripped = dir.File("stripped");
  const std::string own = std::filesystem::read_symlink("/proc/self/exe").string();
  // Strips the running test program's full symbol table into a copy in the temporary directory.
  testing_support::Process strip({"/usr/bin/objcopy", {"--strip-all", own, stripped}, "", "", {}, {}});
  ASSERT_EQ(strip.Wait(std::chrono::seconds(60)), 0) << strip.Stderr();
  // Both tables take the same bias, since the addresses looked up are those of this running
  // process.
  absl::StatusOr<FunctionTable> full = FunctionTable::Read("/proc/self/exe", MainProgramBias());
  ASSERT_TRUE(full.ok()) << full.status();
  absl::StatusOr<FunctionTable> dynamic_only = FunctionTable::Read(stripped, MainProgramBias());
  ASSERT_TRUE(dynamic_only.ok()) << dynamic_only.status();
  // The stripped table must hold fewer names than the full one.
  ASSERT_LT(dynamic_only->size(), full->size());

  const uint64_t exported = CodeAddress(&diagnostics_test::TabledExportedFunction);
  const uint64_t local = CodeAddress(&diagnostics_test::TabledLocalFunction);
  struct Case {
    const FunctionTable* table;
    uint64_t address;
    const char* want;  // null: no name
  };
  for (const Case& c : std::vector<Case>{
           {&*full, exported, "_ZN16diagnostics_test22TabledExportedFunctionEi"},
           {&*full, local, "_ZN16diagnostics_test12_GLOBAL__N_119TabledLocalFunctionEi"},
           {&*dynamic_only, exported, "_ZN16diagnostics_test22TabledExportedFunctionEi"},
           {&*dynamic_only, local, nullptr},
       }) {
    const char* name = c.table->NameAt(c.address);
    const std::string which = c.table == &*full ? "full table" : "stripped table";
    if (c.want == nullptr) {
      EXPECT_EQ(name, nullptr) << which << ": " << name;
    } else {
      ASSERT_NE(name, nullptr) << which << ": " << c.want;
      EXPECT_STREQ(name, c.want) << which;
    }
  }
  // Calls both functions so they are used; (1 + 11) + (1 + 13) = 26.
  EXPECT_EQ(diagnostics_test::TabledExportedFunction(1) + diagnostics_test::TabledLocalFunction(1), 26);
}

}  // namespace
}  // namespace diagnostics
