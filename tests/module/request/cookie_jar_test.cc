/*
 * Checks CookieJar against a table of cases. Each case sends Set-Cookie lines to SetCookies for
 * the URLs it names, may move a fake clock forward, then compares what CookiesFor returns for
 * other URLs. The result is joined as a Cookie header would be. The jar reads the time through the
 * lambda it is given, so moving `now` after the sets makes Max-Age and Expires cookies lapse
 * without any waiting. Every case starts from a fresh jar at the same fixed instant.
 */
#include "module/request/cookie_jar.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "absl/time/time.h"

namespace request {
namespace {

// Joins the cookies as "name=value" pairs separated by "; ", keeping the order CookiesFor gives,
// so the table's wanted strings check order as well as membership. No cookies give "", which the
// table uses for "nothing is sent".
std::string Joined(const std::vector<Cookie>& cookies) {
  std::string out;
  for (const Cookie& c : cookies) out += (out.empty() ? "" : "; ") + c.name + "=" + c.value;
  return out;
}

TEST(CookieJarTest, StoresAndSendsByTheBrowserRules) {
  struct Set {
    std::string url;
    std::vector<std::string> lines;
  };
  struct Check {
    std::string url;
    std::string want;
  };
  struct Case {
    std::string name;
    std::vector<Set> sets;
    absl::Duration later = absl::ZeroDuration();  // the clock moves on before the checks
    std::vector<Check> checks;
  };
  const std::string api = "https://api.example.com";
  // Each wanted string fixes both which cookies go and their order. For example, in "longer paths
  // first" a=1 (Path=/x) comes before b=2 and c=3 (Path=/), and b comes before c because it was
  // set first.
  for (const Case& c : std::vector<Case>{
           {"a host-only cookie goes to its host alone",
            {{api + "/", {"a=1"}}},
            {},
            {{api + "/any", "a=1"}, {"https://sub.api.example.com/", ""}, {"https://example.com/", ""}}},
           {"a domain cookie goes to the domain and its subdomains",
            {{api + "/", {"a=1; Domain=example.com", "b=2; domain=.EXAMPLE.com"}}},
            {},
            {{"https://www.example.com/", "a=1; b=2"},
             {"https://example.com/", "a=1; b=2"},
             {"https://notexample.com/", ""}}},
           {"a domain the host is not in is refused",
            {{api + "/", {"a=1; Domain=other.com", "b=2; Domain=www.example.com"}}},
            {},
            {{"https://other.com/", ""}, {"https://www.example.com/", ""}, {api + "/", ""}}},
           {"a public suffix as domain is refused",
            {{api + "/", {"a=1; Domain=com"}},
             {"https://a.b.co.uk/", {"b=2; Domain=co.uk"}},
             {"https://x.github.io/", {"c=3; Domain=github.io"}}},
            {},
            {{"https://other.com/", ""}, {"https://c.co.uk/", ""}, {"https://y.github.io/", ""}}},
           {"a public suffix that is the host itself makes a host-only cookie",
            {{"https://github.io/", {"a=1; Domain=github.io"}}},
            {},
            {{"https://github.io/", "a=1"}, {"https://x.github.io/", ""}}},
           {"paths match whole segments",
            {{api + "/", {"a=1; Path=/x"}}},
            {},
            {{api + "/x", "a=1"}, {api + "/x/y", "a=1"}, {api + "/xy", ""}, {api + "/", ""}}},
           {"without a path the cookie takes the request's folder",
            {{api + "/dir/page?q=1", {"a=1", "b=2; Path=relative"}}},
            {},
            {{api + "/dir/other", "a=1; b=2"}, {api + "/dir", "a=1; b=2"}, {api + "/other", ""}}},
           {"longer paths first, then older first",
            {{api + "/", {"b=2; Path=/", "a=1; Path=/x", "c=3; Path=/"}}},
            {},
            {{api + "/x/y", "a=1; b=2; c=3"}}},
           {"a cookie set again keeps its place",
            {{api + "/", {"a=1", "b=2"}}, {api + "/", {"a=3"}}},
            {},
            {{api + "/", "a=3; b=2"}}},
           {"a host-only and a domain cookie of one name, domain and path are one cookie",
            {{api + "/", {"a=1"}}, {api + "/", {"a=2; Domain=api.example.com"}}, {api + "/", {"b=3"}}},
            {},
            {{api + "/", "a=2; b=3"}, {"https://sub.api.example.com/", "a=2"}}},
           {"one name with two paths is two cookies",
            {{api + "/", {"a=1; Path=/", "a=2; Path=/x"}}},
            {},
            {{api + "/x", "a=2; a=1"}, {api + "/", "a=1"}}},
           {"secure cookies only over HTTPS, and only from HTTPS",
            {{api + "/", {"a=1; Secure"}}, {"http://api.example.com/", {"b=2; Secure", "c=3"}}},
            {},
            {{api + "/", "a=1; c=3"}, {"http://api.example.com/", "c=3"}}},
           {"Max-Age of zero or less and a past Expires remove the cookie",
            {{api + "/", {"a=1", "b=2", "c=3", "d=4"}},
             {api + "/", {"a=; Max-Age=0", "b=; Max-Age=-5", "c=; Expires=Thu, 01 Jan 1970 00:00:01 GMT"}}},
            {},
            {{api + "/", "d=4"}}},
           {"an expired cookie is no longer sent",
            {{api + "/", {"a=1; Max-Age=60", "b=2; Max-Age=3600", "c=3"}}},
            absl::Minutes(2),
            {{api + "/", "b=2; c=3"}}},
           {"Max-Age wins over Expires; bad values are ignored",
            {{api + "/",
              {"a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=100", "b=2; Max-Age=1x",
               "c=3; Expires=not a date"}}},
            {},
            {{api + "/", "a=1; b=2; c=3"}}},
           {"an IP address host takes host-only cookies only",
            {{"https://127.0.0.1:8443/", {"a=1", "b=2; Domain=0.0.1", "c=3; Domain=127.0.0.1"}}},
            {},
            {{"https://127.0.0.1:9443/", "a=1; c=3"}, {"https://0.0.1/", ""}}},
           {"malformed pairs are ignored, blanks trimmed",
            {{api + "/", {"noequals", "=value", " a = 1 ; path=/", "b="}}},
            {},
            {{api + "/", "a=1; b="}}},
       }) {
    // All cases share one loop, so the trace names the failing case.
    SCOPED_TRACE(c.name);
    // A fixed start makes Max-Age count from a known instant. In "an expired cookie is no longer
    // sent" the clock then moves 2 minutes, so a (60 s) has lapsed while b (3600 s) and c (no
    // limit) remain.
    absl::Time now = absl::FromUnixSeconds(1700000000);
    // The lambda captures `now` by reference, so the jar sees the clock move at 118.
    CookieJar jar([&now] { return now; });
    for (const Set& set : c.sets) jar.SetCookies(set.url, set.lines);
    // The clock moves only after all sets and before every check, so each limit counts from the
    // moment its cookie was set.
    now += c.later;
    for (const Check& check : c.checks) EXPECT_EQ(Joined(jar.CookiesFor(check.url)), check.want) << check.url;
  }
}

}  // namespace
}  // namespace request
