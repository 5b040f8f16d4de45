// URL helpers read with libcurl's URL parser: the parts of an absolute URL
// that cookie and redirect rules look at, and query values; and the decimal
// numbers that links and answers carry.
#ifndef MODULE_REQUEST_URL_H_
#define MODULE_REQUEST_URL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace request {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 addresses in brackets
  std::string path;    // "/" when the URL names none
};

// Nullopt when `url` is not an absolute URL with a host.
std::optional<UrlParts> SplitUrl(std::string_view url);

// True for IPv4 addresses and bracketed IPv6 addresses.
bool IsIpAddress(const std::string& host);

// The first value of the query parameter `key` of `uri` (absolute, or a
// reference read against a placeholder base; any scheme); empty when there
// is none, an error when `uri` is no URL. Pieces with a ";" or a malformed
// escape are not pairs.
absl::StatusOr<std::string> QueryValue(const std::string& uri, std::string_view key);

// `text` with "+" read as a blank and percent escapes decoded, as a query
// value is read; nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view text);

// A decimal int64 read from text: one optional sign, then digits and nothing
// else. `error` is empty on success; a number too large for int64 gives the
// nearest limit in `value` with an error, any other failure 0 with one. The
// error texts read `parsing "<text>": invalid syntax` and `parsing "<text>":
// value out of range`, the text C-escaped, so that an error stays one line
// whatever bytes the text holds.
struct ParsedDecimal {
  int64_t value = 0;
  std::string error;
};
ParsedDecimal ReadDecimal(std::string_view text);

// The same, nullopt when the text is not such a number or it does not fit.
std::optional<int64_t> ParseDecimal(std::string_view text);

}  // namespace request

#endif  // MODULE_REQUEST_URL_H_
