/*
 * Builds the HTML pages of recorded calls and decides which clients may see them. RequestsPage and
 * EventsPage both go through CallsPage, and differ only in whether calls that did not fail are
 * skipped. Every method and status text passes through EscapeHtml before it goes into the markup.
 */
#include "module/diagnostics/trace_pages.h"

#include <array>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace diagnostics {
namespace {

// Status texts can carry text chosen by the server; never let it form markup.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string CallsPage(const std::string& title, const std::vector<TracedCall>& calls, bool failed_only) {
  std::string rows;
  for (const TracedCall& call : calls) {
    if (failed_only && !call.Failed()) continue;
    // Start is shown in local time with microseconds and a +hh:mm zone offset; duration is in
    // abseil's form.
    absl::StrAppend(&rows, "<tr><td>", EscapeHtml(call.method), "</td><td>",
                    absl::FormatTime("%Y-%m-%dT%H:%M:%E6S%Ez", absl::FromChrono(call.start), absl::LocalTimeZone()),
                    "</td><td>", absl::FormatDuration(absl::FromChrono(call.duration)), "</td><td>",
                    EscapeHtml(call.status), "</td></tr>\n");
  }
  // A page with no matching calls still shows the table, with one "none" row spanning its four
  // columns.
  if (rows.empty()) rows = "<tr><td colspan=\"4\">none</td></tr>\n";
  return absl::StrCat("<!DOCTYPE html>\n<html>\n<head><title>", title, "</title></head>\n<body>\n<h1>", title,
                      "</h1>\n<table>\n"
                      "<tr><th>Method</th><th>Start</th><th>Duration</th><th>Status</th></tr>\n",
                      rows, "</table>\n</body>\n</html>\n");
}

}  // namespace

bool IsLocalClient(std::string_view remote_addr) {
  static constexpr std::array<std::string_view, 4> kLocal = {"localhost", "127.0.0.1", "::1", "::ffff:127.0.0.1"};
  for (std::string_view local : kLocal) {
    if (remote_addr == local) return true;
  }
  return false;
}

std::string RequestsPage(const std::vector<TracedCall>& calls) {
  return CallsPage("Recent task-server calls", calls, /*failed_only=*/false);
}

std::string EventsPage(const std::vector<TracedCall>& calls) {
  return CallsPage("Recent failed task-server calls", calls, /*failed_only=*/true);
}

}  // namespace diagnostics
