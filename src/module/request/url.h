// The parts of an absolute URL that cookie and redirect rules look at, read
// with libcurl's URL parser.
#ifndef MODULE_REQUEST_URL_H_
#define MODULE_REQUEST_URL_H_

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace request

#endif  // MODULE_REQUEST_URL_H_
