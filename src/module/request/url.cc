/*
 * Reads URLs with libcurl's URL API and parses decimal numbers. SplitUrl parses an absolute URL
 * and returns its lower-cased scheme and host and a path that starts with "/". QueryValue resolves
 * a URI against a placeholder base, then scans its query for the first well-formed pair with the
 * wanted key, decoding both halves with QueryUnescape. ReadDecimal parses signed int64 text with
 * std::from_chars and reports failures with the input C-escaped; ParseDecimal keeps only the
 * value. libcurl handles and strings sit in unique_ptrs whose deleters free them on every return
 * path.
 */
#include "module/request/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <charconv>
#include <limits>
#include <memory>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

namespace request {
namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// Strings handed out by curl_url_get must be released with curl_free, not delete, so they are
// wrapped in this handle.
struct TextCleanup {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, TextCleanup>;

// One part of `url`, or nothing.
std::optional<std::string> Part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // Any failure, such as a part the URL lacks, gives nullopt rather than an error; `raw` is only
  // taken over once the call succeeded.
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  CurlText text(raw);
  return std::string(text.get());
}

}  // namespace

std::optional<UrlParts> SplitUrl(std::string_view url) {
  UrlHandle handle(curl_url());
  if (handle == nullptr) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> scheme = Part(handle.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = Part(handle.get(), CURLUPART_HOST);
  std::optional<std::string> path = Part(handle.get(), CURLUPART_PATH);
  // A host that libcurl returns as empty counts as missing, so such a URL gives nullopt like one
  // without a host.
  if (!scheme || !host || !path || host->empty()) return std::nullopt;
  if (path->empty() || (*path)[0] != '/') path->insert(path->begin(), '/');
  // Scheme and host are lower-cased so that callers can compare them byte for byte; the path keeps
  // its case.
  return UrlParts{absl::AsciiStrToLower(*scheme), absl::AsciiStrToLower(*host), std::move(*path)};
}

bool IsIpAddress(const std::string& host) {
  // A leading bracket alone marks an IPv6 literal; the text inside is not checked.
  if (!host.empty() && host.front() == '[') return true;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

ParsedDecimal ReadDecimal(std::string_view text) {
  auto failure = [text](int64_t value, const char* reason) {
    const std::string quoted = absl::CHexEscape(absl::string_view(text.data(), text.size()));
    return ParsedDecimal{value, absl::StrCat("parsing \"", quoted, "\": ", reason)};
  };
  // from_chars reads a minus sign but no plus.
  std::string_view number = text;
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    // Without this check, stripping the plus from "+-5" would let from_chars read -5.
    if (!number.empty() && number.front() == '-') return failure(0, "invalid syntax");  // one sign at most
  }
  int64_t value = 0;
  const char* end = number.data() + number.size();
  auto [stop, error] = std::from_chars(number.data(), end, value);
  // An empty string, a lone "+", a leading blank or trailing bytes all fail here: from_chars skips
  // no whitespace, and it must consume all of `number` ("12a" stops at 'a').
  if (error == std::errc::invalid_argument || stop != end) return failure(0, "invalid syntax");
  if (error == std::errc::result_out_of_range) {
    // An out-of-range result still consumes every digit, so `number` is non-empty and its sign
    // picks the limit: "-9223372036854775809" gives INT64_MIN with an error.
    const bool negative = number.front() == '-';
    return failure(negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
                   "value out of range");
  }
  return ParsedDecimal{value, ""};
}

// An out-of-range input also gives nullopt; the limit that ReadDecimal stores in its value is
// dropped.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  ParsedDecimal parsed = ReadDecimal(text);
  if (!parsed.error.empty()) return std::nullopt;
  return parsed.value;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // A '%' needs two more bytes: in "a%4" (i = 1, size 3), 1 + 2 >= 3 rejects it, while "a%41"
      // passes.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hex(text[i + 1]);
      int low = hex(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // Decoded bytes are appended as they are, so "%00" yields a NUL, and the result need not be
      // valid UTF-8.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

absl::StatusOr<std::string> QueryValue(const std::string& uri, std::string_view key) {
  auto invalid = [&uri](CURLUcode code) {
    return absl::InvalidArgumentError(absl::StrCat("parse \"", uri, "\": ", curl_url_strerror(code)));
  };
  // libcurl reads a C string, so a NUL byte would cut the link short instead
  // of making it invalid as every other control byte does.
  if (uri.find('\0') != std::string::npos) return invalid(CURLUE_MALFORMED_INPUT);
  UrlHandle url(curl_url());
  if (url == nullptr) return absl::ResourceExhaustedError("out of memory");
  // Only the query matters: a reference without a scheme and host is read
  // against a placeholder base, and any scheme is accepted.
  curl_url_set(url.get(), CURLUPART_URL, "https://base.invalid/", 0);
  // A URL set on a handle that already holds one is resolved as a reference against it.
  // CURLU_NON_SUPPORT_SCHEME lets any scheme through, and CURLU_ALLOW_SPACE keeps blanks from
  // failing the parse.
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, uri.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (code != CURLUE_OK) return invalid(code);
  // A URL without a query gives an empty string. The result is then empty, the same as for a key
  // given with an empty value.
  const std::string query = Part(url.get(), CURLUPART_QUERY).value_or("");

  // The first well-formed pair of the key wins; pieces with a ";" or a bad
  // escape are not pairs.
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pieces from "&&" are skipped, and a piece holding ';' is dropped whole, so "a=1;b=2"
    // yields neither a nor b.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits: "a=b=c" gives the value "b=c", and a piece without '=' is a name
    // with an empty value.
    const size_t eq = piece.find('=');
    std::optional<std::string> name = QueryUnescape(piece.substr(0, eq));
    std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // A bad escape in either half drops only that pair, so "a=%zz&a=2" returns "2".
    if (!name || !value) continue;
    if (*name == key) return *value;
  }
  return std::string();
}

}  // namespace request
