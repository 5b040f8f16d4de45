/*
 * Parses "Set-Cookie" values into stored cookies and picks the stored cookies to send to a URL.
 * SetCookies splits each value into its pair and attributes, checks any domain attribute against
 * the answering host and the public-suffix list, and passes the cookie to Store, which keys it by
 * domain and replaces a cookie of the same name and path. CookiesFor looks up the host and each
 * parent domain, drops expired cookies on the way, filters and sorts the rest. Both read the time
 * from the jar's clock.
 */
#include "module/request/cookie_jar.h"

#include <curl/curl.h>
#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/time/clock.h"
#include "module/request/url.h"

namespace request {
namespace {

// The public-suffix list: the newest of the system's file and libpsl's own
// copy. Null when neither is available; domain attributes are then refused.
const psl_ctx_t* PublicSuffixes() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

bool IsPublicSuffix(const std::string& domain) {
  const psl_ctx_t* list = PublicSuffixes();
  // Without a list every domain counts as a public suffix, so a domain attribute survives only
  // when it equals the answering host, and the cookie then becomes host-only.
  if (list == nullptr) return true;
  return psl_is_public_suffix2(list, domain.c_str(), PSL_TYPE_ANY) != 0;
}

// Equal names match, as does a host ending in "." plus the domain; IP addresses match only
// exactly. For "a.example.com" and "example.com" the byte at 13 - 11 - 1 = 1 is '.', a match;
// "badexample.com" has 'd' there.
bool DomainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return !IsIpAddress(host) && host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool PathMatch(const std::string& request_path, const std::string& cookie_path) {
  if (request_path == cookie_path) return true;
  if (request_path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
  // The cookie path must be a prefix that ends on a "/" boundary: "/docs" matches "/docs/a" but
  // not "/docsx", and "/docs/" matches through its own slash. Equal paths returned above, so the
  // request path is longer here and the indexed character exists.
  return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

// The path a cookie gets when its answer names none: the request path up to,
// not including, its last "/", or "/".
std::string DefaultPath(const std::string& request_path) {
  // "/a/b/c" gives "/a/b"; "/a" has its last "/" at 0 and "" has none, both giving "/".
  const size_t last = request_path.rfind('/');
  if (last == std::string::npos || last == 0) return "/";
  return request_path.substr(0, last);
}

// The name-value pair and then each attribute of a "Set-Cookie" value.
std::vector<std::string_view> SplitAttributes(std::string_view line) {
  std::vector<std::string_view> pieces;
  // Yields at least one piece even for an empty line, so callers take front() unchecked; "a=1;
  // Path=/" gives "a=1" and " Path=/", untrimmed.
  for (size_t start = 0;;) {
    const size_t semicolon = line.find(';', start);
    pieces.push_back(line.substr(start, semicolon - start));
    if (semicolon == std::string_view::npos) return pieces;
    start = semicolon + 1;
  }
}

std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// "Max-Age": digits with an optional leading "-"; anything else is ignored.
std::optional<int64_t> ParseMaxAge(const std::string& value) {
  // A leading "+" is rejected; "-5" gives -5, which SetCookies treats as already expired.
  if (value.empty() || !(std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-')) {
    return std::nullopt;
  }
  for (size_t i = 1; i < value.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(value[i]))) return std::nullopt;
  }
  int64_t seconds = 0;
  if (!absl::SimpleAtoi(value, &seconds)) {
    // Too many digits: as good as never or already.
    seconds = value[0] == '-' ? -1 : std::numeric_limits<int64_t>::max();
  }
  return seconds;
}

}  // namespace

// An empty clock is replaced by one reading absl::Now, so clock_ is always callable.
CookieJar::CookieJar(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return absl::Now(); })) {}

void CookieJar::SetCookies(std::string_view url, const std::vector<std::string>& lines) {
  const std::optional<UrlParts> origin = SplitUrl(url);
  if (!origin) return;
  // One time serves every line, so all of them expire against the same instant.
  const absl::Time now = clock_();
  for (const std::string& line : lines) {
    const std::vector<std::string_view> pieces = SplitAttributes(line);
    const std::string_view pair = pieces.front();
    const size_t equals = pair.find('=');
    // A pair without "=" or with an empty trimmed name is dropped; an empty value is kept.
    if (equals == std::string_view::npos) continue;
    Stored cookie;
    cookie.name = Trim(pair.substr(0, equals));
    cookie.value = Trim(pair.substr(equals + 1));
    if (cookie.name.empty()) continue;

    std::string domain;
    std::optional<std::string> path;
    std::optional<int64_t> max_age;
    std::optional<absl::Time> expires;
    for (size_t i = 1; i < pieces.size(); ++i) {
      const std::string_view av = pieces[i];
      const size_t eq = av.find('=');
      // Attribute names match case-insensitively and a bare attribute gets an empty value, so
      // "Secure" and "secure=" act alike; unknown attributes are skipped.
      const std::string name = absl::AsciiStrToLower(Trim(av.substr(0, eq)));
      const std::string value = eq == std::string_view::npos ? std::string() : Trim(av.substr(eq + 1));
      if (name == "domain") {
        std::string d = value;
        // ".example.com" and "example.com" are the same domain; an empty value leaves any earlier
        // domain in place.
        if (!d.empty() && d.front() == '.') d.erase(0, 1);
        if (!d.empty()) domain = absl::AsciiStrToLower(d);
      } else if (name == "path") {
        // A path not starting with "/" counts as none, so the default path applies.
        path = (!value.empty() && value.front() == '/') ? std::optional<std::string>(value) : std::nullopt;
      } else if (name == "max-age") {
        if (std::optional<int64_t> seconds = ParseMaxAge(value)) max_age = seconds;
      } else if (name == "expires") {
        const time_t when = curl_getdate(value.c_str(), nullptr);
        if (when != -1) expires = absl::FromTimeT(when);
      } else if (name == "secure") {
        cookie.secure = true;
      }
    }

    // IP-address domains skip the suffix check and can then match only their own host.
    if (!domain.empty() && !IsIpAddress(domain) && IsPublicSuffix(domain)) {
      // A public suffix is acceptable only as the answering host itself, and
      // then the cookie is a host-only one.
      if (domain != origin->host) continue;
      domain.clear();
    }
    if (!domain.empty()) {
      if (!DomainMatch(origin->host, domain)) continue;
      cookie.host_only = false;
    } else {
      domain = origin->host;
      cookie.host_only = true;
    }
    // A Secure cookie from a plain-HTTP answer is refused outright.
    if (cookie.secure && origin->scheme != "https") continue;
    cookie.path = path ? *path : DefaultPath(origin->path);

    bool expired = false;
    // Max-Age wins over Expires whatever their order; Max-Age 0 or below, or an Expires at or
    // before now, marks the cookie expired, which deletes a stored namesake.
    if (max_age) {
      if (*max_age <= 0) {
        expired = true;
      } else {
        cookie.expires = now + absl::Seconds(*max_age);
      }
    } else if (expires) {
      cookie.expires = expires;
      expired = *expires <= now;
    }
    Store(domain, std::move(cookie), expired);
  }
}

void CookieJar::Store(const std::string& domain, Stored cookie, bool expired) {
  std::vector<Stored>& list = by_domain_[domain];
  // A cookie is known by its name, domain and path: a domain cookie replaces
  // a host-only one of the same three, and the other way round.
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const Stored& s) { return s.name == cookie.name && s.path == cookie.path; });
  // An expired cookie is never added; the emptied list is erased because the lookup above created
  // the key.
  if (expired) {
    if (same != list.end()) list.erase(same);
    if (list.empty()) by_domain_.erase(domain);
    return;
  }
  if (same != list.end()) {
    // A replacement keeps the first storage's sequence, so updating a cookie does not move it in
    // CookiesFor's order.
    cookie.sequence = same->sequence;
    *same = std::move(cookie);
  } else {
    cookie.sequence = next_sequence_++;
    list.push_back(std::move(cookie));
  }
}

std::vector<Cookie> CookieJar::CookiesFor(std::string_view url) {
  std::vector<Cookie> out;
  const std::optional<UrlParts> target = SplitUrl(url);
  if (!target) return out;
  const absl::Time now = clock_();
  const bool secure = target->scheme == "https";

  // The host and, for names, each of its parent domains.
  std::vector<std::string> domains = {target->host};
  // For host "a.b.example" the keys are "a.b.example", "b.example" and "example"; an IP address is
  // looked up only as itself.
  if (!IsIpAddress(target->host)) {
    for (size_t dot = target->host.find('.'); dot != std::string::npos; dot = target->host.find('.', dot + 1)) {
      domains.push_back(target->host.substr(dot + 1));
    }
  }
  std::vector<const Stored*> matches;
  for (const std::string& domain : domains) {
    auto it = by_domain_.find(domain);
    if (it == by_domain_.end()) continue;
    std::vector<Stored>& list = it->second;
    // Expired cookies are pruned only in the lists this lookup visits.
    std::erase_if(list, [&](const Stored& s) { return s.expires && *s.expires <= now; });
    if (list.empty()) {
      by_domain_.erase(it);
      continue;
    }
    for (const Stored& s : list) {
      // A host-only cookie under a parent key belongs to that parent host, not to this subdomain.
      if (s.host_only && domain != target->host) continue;
      if (s.secure && !secure) continue;
      if (!PathMatch(target->path, s.path)) continue;
      // The pointers stay valid: later iterations change or erase only other keys' lists, and
      // std::map keeps other elements in place.
      matches.push_back(&s);
    }
  }
  // Path "/a/b" (4 chars) comes before "/" whatever the sequences; equal lengths go by first
  // storage, and sequences are unique, so the order is total.
  std::sort(matches.begin(), matches.end(), [](const Stored* a, const Stored* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->sequence < b->sequence;
  });
  out.reserve(matches.size());
  for (const Stored* s : matches) out.push_back({s->name, s->value});
  return out;
}

}  // namespace request
