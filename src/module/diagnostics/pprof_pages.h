// The profiling pages under "/debug/pprof/" that this program can offer: the
// index, the command line, symbol look-up and the unavailable execution
// trace. The CPU profile is in cpu_profile.h.
#ifndef MODULE_DIAGNOSTICS_PPROF_PAGES_H_
#define MODULE_DIAGNOSTICS_PPROF_PAGES_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace diagnostics {

// The answer of "/debug/pprof/trace" (status 501): there is no execution
// tracer in this program.
inline constexpr char kTraceNotAvailable[] = "execution trace is not available in this program\n";

// HTML list of the profiling pages.
std::string ProfileIndexPage();

// The program's command line, arguments separated by NUL bytes.
absl::StatusOr<std::string> CommandLine();

// The answer to a symbol look-up. `addresses` holds program addresses
// separated by "+" (hexadecimal with "0x", octal with a leading "0", or
// decimal). The answer starts with "num_symbols: 1" and has one line
// "0x<address> <symbol>" for each address that falls into a known symbol (a
// function of the executable's own symbol tables, function_table.h, which the
// first look-up reads; else a symbol that dladdr finds); other addresses are
// left out. OutOfRange, as soon as it shows, when the
// answer would be longer than `max_bytes`: a symbol's name may run to
// kilobytes, so that a few bytes of address can ask for much.
absl::StatusOr<std::string> SymbolPage(std::string_view addresses, std::size_t max_bytes);

}  // namespace diagnostics

#endif  // MODULE_DIAGNOSTICS_PPROF_PAGES_H_
