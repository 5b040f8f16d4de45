/*
 * Checks SymbolPage and ProfileDuration. SymbolPage takes addresses joined by '+' and returns a
 * page that starts with "num_symbols: 1". After that comes one line per address that falls in a
 * known function, giving the address and the function's demangled name, and a page longer than the
 * given limit is refused. ProfileDuration reads a whole number of seconds from an optional query
 * value, falls back to a default for values it cannot use, and refuses lengths over 600 seconds.
 */
#include "module/diagnostics/pprof_pages.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/str_format.h"
#include "module/diagnostics/cpu_profile.h"

namespace diagnostics_test {

// A function of the test program itself, to be found by its address.
__attribute__((noinline)) int KnownFunction(int x) { return x * 3 + 1; }

namespace {
// One that the dynamic symbol table leaves out.
__attribute__((noinline)) int UnexportedFunction(int x) { return x * 5 + 2; }
}  // namespace

}  // namespace diagnostics_test

namespace diagnostics {
namespace {

// The address as an integer, to be formatted in the forms the page accepts.
uint64_t AddressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(SymbolPageTest, NamesTheFunctionsThatHoldTheAddresses) {
  const uint64_t own = AddressOf(reinterpret_cast<const void*>(&diagnostics_test::KnownFunction));
  const uint64_t library = AddressOf(reinterpret_cast<const void*>(&std::terminate));
  // own + 1 lies inside KnownFunction one byte past its start, and the line gives back the address
  // as it was asked for.
  const std::string own_line = absl::StrFormat("%#x diagnostics_test::KnownFunction(int)\n", own + 1);
  const std::string library_line = absl::StrFormat("%#x std::terminate()\n", library);
  const uint64_t unexported = AddressOf(reinterpret_cast<const void*>(&diagnostics_test::UnexportedFunction));
  const std::string unexported_line =
      absl::StrFormat("%#x diagnostics_test::(anonymous namespace)::UnexportedFunction(int)\n", unexported);
  // A stack address, which no function holds, so it is left out of the page.
  int on_stack = 0;

  struct Case {
    std::string addresses;
    std::string want;
  };
  // The same address written in lower or upper hex, decimal, or octal with a leading 0 is always
  // printed in lower hex. An address that does not fit in 64 bits is left out.
  for (const Case& c : std::vector<Case>{
           {"", "num_symbols: 1\n"},
           {absl::StrFormat("%#x", own + 1), "num_symbols: 1\n" + own_line},
           {absl::StrFormat("%#X", own + 1), "num_symbols: 1\n" + own_line},
           {absl::StrFormat("%d", own + 1), "num_symbols: 1\n" + own_line},
           {absl::StrFormat("0%o", own + 1), "num_symbols: 1\n" + own_line},
           {absl::StrFormat("%#x+%#x", own + 1, library), "num_symbols: 1\n" + own_line + library_line},
           {absl::StrFormat("%#x", unexported), "num_symbols: 1\n" + unexported_line},
           // Unknown, unparsable and empty entries are left out.
           {absl::StrFormat("0x0+0x1+%#x+zz+0xfg++%#x", AddressOf(&on_stack), library),
            "num_symbols: 1\n" + library_line},
           {"0x10000000000000000", "num_symbols: 1\n"},
       }) {
    // A limit this large keeps every case below it from being refused for size.
    absl::StatusOr<std::string> page = SymbolPage(c.addresses, std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(page.ok()) << c.addresses << ": " << page.status();
    EXPECT_EQ(*page, c.want) << c.addresses;
  }
  EXPECT_EQ(diagnostics_test::KnownFunction(1), 4);
  EXPECT_EQ(diagnostics_test::UnexportedFunction(1), 7);
}

TEST(SymbolPageTest, MakesNoPageLongerThanItsLimit) {
  const uint64_t own = AddressOf(reinterpret_cast<const void*>(&diagnostics_test::KnownFunction));
  std::string addresses = absl::StrFormat("%#x", own);
  for (int i = 0; i < 9; ++i) absl::StrAppendFormat(&addresses, "+%#x", own);
  const std::string line = absl::StrFormat("%#x diagnostics_test::KnownFunction(int)\n", own);
  // The page for the ten lines is exactly this long, so it fits at this limit, and one byte less
  // is refused with OutOfRange.
  const std::size_t length = std::string("num_symbols: 1\n").size() + 10 * line.size();

  absl::StatusOr<std::string> at_limit = SymbolPage(addresses, length);
  ASSERT_TRUE(at_limit.ok()) << at_limit.status();
  EXPECT_EQ(at_limit->size(), length);
  absl::StatusOr<std::string> past_limit = SymbolPage(addresses, length - 1);
  EXPECT_TRUE(absl::IsOutOfRange(past_limit.status())) << past_limit.status();
}

TEST(ProfileDurationTest, TakesAWholeNumberOfSecondsAndTheDefaultForAValueItCannotUse) {
  const absl::Duration fallback = absl::Seconds(7);
  struct Case {
    const char* value;                   // null: no "seconds" in the query
    std::optional<absl::Duration> want;  // nullopt: refused
  };
  for (const Case& c : std::vector<Case>{
           {"1", absl::Seconds(1)},
           {"120", absl::Seconds(120)},
           {"600", absl::Seconds(600)},
           {"+5", absl::Seconds(5)},
           {"0012", absl::Seconds(12)},
           // No length: the default.
           {nullptr, fallback},
           {"", fallback},
           {"0", fallback},
           {"-0", fallback},
           {"-5", fallback},
           {"-99999999999999999999", fallback},
           {"abc", fallback},
           {"1.5", fallback},
           {"1s", fallback},
           {" 1", fallback},
           {"+", fallback},
           {"-", fallback},
           // Past the longest profile.
           {"601", std::nullopt},
           {"+601", std::nullopt},
           {"99999999999999999999", std::nullopt},
       }) {
    // A null value stands for a query with no seconds field and is passed as nullopt; the empty
    // string is only for the messages.
    std::string value = c.value == nullptr ? "" : c.value;
    absl::StatusOr<absl::Duration> got =
        ProfileDuration(c.value == nullptr ? std::nullopt : std::make_optional(value), fallback);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << value << ": " << got.status();
      EXPECT_EQ(*got, *c.want) << value;
    } else {
      // Only positive lengths above 600 are refused, "99999999999999999999" among them, while a
      // negative value of any size falls back to the default.
      EXPECT_TRUE(absl::IsInvalidArgument(got.status())) << value;
      EXPECT_NE(got.status().message().find("at most 600"), std::string::npos) << got.status();
    }
  }
}

}  // namespace
}  // namespace diagnostics
