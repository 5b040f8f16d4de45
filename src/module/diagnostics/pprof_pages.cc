#include "module/diagnostics/pprof_pages.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "module/diagnostics/function_table.h"

namespace diagnostics {
namespace {

// Digits of `text` in `base`, nothing else; nullopt when `text` is empty,
// holds another character or does not fit.
std::optional<uint64_t> ParseDigits(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

std::optional<uint64_t> ParseAddress(std::string_view word) {
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    return ParseDigits(word.substr(2), 16);
  }
  if (word.size() > 1 && word[0] == '0') return ParseDigits(word.substr(1), 8);
  return ParseDigits(word, 10);
}

// `name` demangled, or as it is when it is no mangled name. A clone's
// suffix reads as c++filt gives it: "f() [clone .cold]".
std::string Demangled(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return std::string(name);
  std::string text(demangled);
  std::free(demangled);
  return text;
}

// The demangled name of the symbol that holds `address`, if any: a function
// of the executable from its own symbol tables, else what dladdr finds (the
// shared libraries, and the executable's exported data).
std::optional<std::string> SymbolAt(uint64_t address) {
  if (const char* own = OwnFunctions().NameAt(address)) return Demangled(own);
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &info) == 0 || info.dli_sname == nullptr) {
    return std::nullopt;
  }
  return Demangled(info.dli_sname);
}

}  // namespace

std::string ProfileIndexPage() {
  return "<!DOCTYPE html>\n<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n"
         "<h1>/debug/pprof/</h1>\n<ul>\n"
         "<li><a href=\"cmdline\">cmdline</a>: the program's command line, arguments "
         "separated by NUL bytes</li>\n"
         "<li><a href=\"profile?seconds=30\">profile</a>: a CPU profile; the query key "
         "\"seconds\" sets its length (30 by default)</li>\n"
         "<li><a href=\"symbol\">symbol</a>: looks up the symbols of program addresses "
         "separated by \"+\"</li>\n"
         "<li><a href=\"trace\">trace</a>: not available in this program</li>\n"
         "</ul>\n</body>\n</html>\n";
}

absl::StatusOr<std::string> CommandLine() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  if (!file) {
    return absl::UnavailableError(absl::StrCat("cannot open /proc/self/cmdline: ", std::strerror(errno)));
  }
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return absl::UnavailableError("cannot read /proc/self/cmdline");
  // The kernel ends every argument with a NUL; keep them as separators only.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

absl::StatusOr<std::string> SymbolPage(std::string_view addresses, std::size_t max_bytes) {
  std::string out = "num_symbols: 1\n";
  while (!addresses.empty()) {
    std::size_t plus = addresses.find('+');
    std::string_view word = addresses.substr(0, plus);
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    std::optional<uint64_t> address = ParseAddress(word);
    if (!address || *address == 0) continue;
    std::optional<std::string> symbol = SymbolAt(*address);
    if (symbol) absl::StrAppendFormat(&out, "%#x %s\n", *address, *symbol);
    if (out.size() > max_bytes) {
      return absl::OutOfRangeError(
          absl::StrCat("the symbols of these addresses take more than ", max_bytes, " bytes; ask for fewer at a time"));
    }
  }
  return out;
}

}  // namespace diagnostics
