#include "module/diagnostics/pprof_pages.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/str_format.h"
#include "module/diagnostics/cpu_profile.h"

namespace diagnostics_test {

// A function of the test program itself, to be found by its address.
__attribute__((noinline)) int KnownFunction(int x) { return x * 3 + 1; }

}  // namespace diagnostics_test

namespace diagnostics {
namespace {

uint64_t AddressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(SymbolPageTest, NamesTheFunctionsThatHoldTheAddresses) {
  const uint64_t own = AddressOf(reinterpret_cast<const void*>(&diagnostics_test::KnownFunction));
  const uint64_t library = AddressOf(reinterpret_cast<const void*>(&std::terminate));
  const std::string own_line = absl::StrFormat("%#x diagnostics_test::KnownFunction(int)\n", own + 1);
  const std::string library_line = absl::StrFormat("%#x std::terminate()\n", library);
  int on_stack = 0;

  struct Case {
    std::string addresses;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "num_symbols: 1\n"},
           {absl::StrFormat("%#x", own + 1), "num_symbols: 1\n" + own_line},
           {absl::StrFormat("%#X", own + 1), "num_symbols: 1\n" + own_line},
           {absl::StrFormat("%d", own + 1), "num_symbols: 1\n" + own_line},
           {absl::StrFormat("0%o", own + 1), "num_symbols: 1\n" + own_line},
           {absl::StrFormat("%#x+%#x", own + 1, library), "num_symbols: 1\n" + own_line + library_line},
           // Unknown, unparsable and empty entries are left out.
           {absl::StrFormat("0x0+0x1+%#x+zz+0xfg++%#x", AddressOf(&on_stack), library),
            "num_symbols: 1\n" + library_line},
           {"0x10000000000000000", "num_symbols: 1\n"},
       }) {
    EXPECT_EQ(SymbolPage(c.addresses), c.want) << c.addresses;
  }
  EXPECT_EQ(diagnostics_test::KnownFunction(1), 4);
}

TEST(ProfileDurationTest, TakesAPositiveWholeNumberOfSeconds) {
  struct Case {
    const char* value;  // null: no "seconds" in the query
    std::optional<absl::Duration> want;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, absl::Seconds(30)},
           {"1", absl::Seconds(1)},
           {"120", absl::Seconds(120)},
           {"0", std::nullopt},
           {"-1", std::nullopt},
           {"", std::nullopt},
           {"1.5", std::nullopt},
           {"1s", std::nullopt},
           {" 1", std::nullopt},
           {"abc", std::nullopt},
           {"99999999999999999999", std::nullopt},
       }) {
    std::string value = c.value == nullptr ? "" : c.value;
    absl::StatusOr<absl::Duration> got = ProfileDuration(c.value == nullptr ? std::nullopt : std::make_optional(value));
    if (c.want) {
      ASSERT_TRUE(got.ok()) << value << ": " << got.status();
      EXPECT_EQ(*got, *c.want) << value;
    } else {
      EXPECT_TRUE(absl::IsInvalidArgument(got.status())) << value;
    }
  }
}

}  // namespace
}  // namespace diagnostics
