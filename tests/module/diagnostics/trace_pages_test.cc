/*
 * Checks the trace pages' helpers. IsLocalClient accepts only exact loopback spellings.
 * RequestsPage lists every call in the given order with its duration and status. EventsPage keeps
 * only failed calls. Status text is HTML-escaped.
 */
#include "module/diagnostics/trace_pages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace diagnostics {
namespace {

TEST(IsLocalClientTest, AllowsOnlyTheLoopbackAddressesAndLocalhost) {
  struct Case {
    std::string remote_addr;
    bool want;
  };
  // LOCALHOST and the trailing space show that matching is exact. Mapped IPv6 is accepted only for
  // 127.0.0.1.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", true},
           {"::1", true},
           {"::ffff:127.0.0.1", true},
           {"localhost", true},
           {"127.0.0.2", false},
           {"10.0.0.1", false},
           {"192.0.2.1", false},
           {"::ffff:10.0.0.1", false},
           {"::ffff:127.0.0.2", false},
           {"fe80::1", false},
           {"LOCALHOST", false},
           {"127.0.0.1 ", false},
           {"", false},
       }) {
    EXPECT_EQ(IsLocalClient(c.remote_addr), c.want) << '"' << c.remote_addr << '"';
  }
}

std::vector<TracedCall> SomeCalls() {
  auto start = std::chrono::system_clock::now();
  // Both calls share one start time, so their order on the page can come only from the vector.
  return {
      {"/private.Private/ResultUpload", start, std::chrono::microseconds(2500),
       "rpc error: code = Unavailable desc = <b>down</b> & out"},
      {"/private.Private/TaskRelease", start, std::chrono::microseconds(1500000), kCallOk},
  };
}

TEST(TracePagesTest, RequestsShowsEveryCallInTheGivenOrder) {
  std::string page = RequestsPage(SomeCalls());
  std::size_t upload = page.find("/private.Private/ResultUpload");
  std::size_t release = page.find("/private.Private/TaskRelease");
  ASSERT_NE(upload, std::string::npos) << page;
  ASSERT_NE(release, std::string::npos) << page;
  EXPECT_LT(upload, release);
  // 1500000 µs is shown as 1.5s, and 2500 µs as 2.5ms.
  EXPECT_NE(page.find("<td>1.5s</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>2.5ms</td>"), std::string::npos) << page;
  // kCallOk appears as OK.
  EXPECT_NE(page.find("<td>OK</td>"), std::string::npos) << page;
}

TEST(TracePagesTest, EventsShowsOnlyFailedCalls) {
  std::string page = EventsPage(SomeCalls());
  EXPECT_NE(page.find("/private.Private/ResultUpload"), std::string::npos) << page;
  EXPECT_EQ(page.find("/private.Private/TaskRelease"), std::string::npos) << page;
}

TEST(TracePagesTest, StatusTextCannotFormMarkup) {
  std::string page = RequestsPage(SomeCalls());
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  // Each angle bracket and the ampersand is escaped, so no tag survives.
  EXPECT_NE(page.find("desc = &lt;b&gt;down&lt;/b&gt; &amp; out"), std::string::npos) << page;
}

}  // namespace
}  // namespace diagnostics
