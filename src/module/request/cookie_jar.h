// The HTTP client's in-memory cookie store. Cookies that answers set
// ("Set-Cookie") are kept by host for the life of the client and given back
// for later requests to matching hosts, by the rules that browsers apply:
// host-only and domain cookies, no domain attribute that names a public
// suffix, path matching, "Secure" cookies over HTTPS only, and expiry by
// "Max-Age" or "Expires" (a time in the past removes the cookie).
//
// Not safe for concurrent use: the HTTP client's I/O thread is its only user.
#ifndef MODULE_REQUEST_COOKIE_JAR_H_
#define MODULE_REQUEST_COOKIE_JAR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"

namespace request {

struct Cookie {
  std::string name;
  std::string value;

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

class CookieJar {
 public:
  using Clock = std::function<absl::Time()>;

  // `clock` defaults to the system clock.
  explicit CookieJar(Clock clock = {});

  // Stores what the "Set-Cookie" header values `lines` of an answer from
  // `url` set. Cookies that the rules refuse are ignored.
  void SetCookies(std::string_view url, const std::vector<std::string>& lines);

  // The stored cookies to send to `url`: cookies with longer paths first,
  // then those stored earlier first.
  std::vector<Cookie> CookiesFor(std::string_view url);

 private:
  struct Stored {
    std::string name;
    std::string value;
    std::string path;
    bool host_only = true;
    bool secure = false;
    std::optional<absl::Time> expires;  // none: kept for the life of the jar
    uint64_t sequence = 0;              // order of first storage
  };

  void Store(const std::string& domain, Stored cookie, bool expired);

  Clock clock_;
  uint64_t next_sequence_ = 0;
  // Keyed by the cookie's domain (the host itself for host-only cookies).
  std::map<std::string, std::vector<Stored>> by_domain_;
};

}  // namespace request

#endif  // MODULE_REQUEST_COOKIE_JAR_H_
