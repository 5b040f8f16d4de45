/*
 * Maps a parsed diagnostics request either to a finished PageAnswer or to the slow work it needs
 * first, a ProfileToTake or a SymbolsToLookUp. Once the caller has done that work, ProfileAnswer
 * and SymbolAnswer turn its result into the answer. The path is percent-unescaped without treating
 * "+" as a space before it is compared. The query is split and unescaped key by key only when a
 * page reads it. The method is checked against HTTP's list before any path, so an unknown method
 * is 400 even on an unknown path.
 */
#include "module/diagnostics/routes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>

#include "absl/algorithm/container.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "module/diagnostics/cpu_profile.h"
#include "module/diagnostics/pprof_pages.h"
#include "module/diagnostics/trace_pages.h"

namespace diagnostics {
namespace {

constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kHtml[] = "text/html; charset=utf-8";

// The request methods that HTTP defines; any other is a malformed request.
constexpr std::array<std::string_view, 10> kKnownMethods = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                            "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

int HexDigit(char c) {
  if (absl::ascii_isdigit(static_cast<unsigned char>(c))) return c - '0';
  c = absl::ascii_tolower(static_cast<unsigned char>(c));
  // Gives 0 to 15 or -1: 'B' lowers to 'b' and gives 11, 'g' gives -1.
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Undoes "%XX" escapes (and, in a query, "+" for a space); a "%" without two
// hex digits stays as it is.
std::string Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size keeps both digits inside the text: "%41" becomes "A", while "%4" at the end and
    // "%zz" stay as written. Decoded bytes are not scanned again, so "%2B" gives "+", not a space.
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else if (text[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first value of `key` in `query` ("a=1&b=2"), unescaped; a key without
// "=" has the empty value.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    // npos is clamped to the size, so the last pair runs to the end of the query.
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    // Clamped so that removing the last pair, which has no "&" after it, cannot run past the end.
    query.remove_prefix(std::min(end + 1, query.size()));
    // Keys are compared after unescaping, so "second%73=5" matches "seconds"; "seconds&x=1" gives
    // "" because the missing "=" clamps equals to the pair's size.
    const std::size_t equals = std::min(pair.find('='), pair.size());
    if (Unescape(pair.substr(0, equals), true) == key) {
      return Unescape(pair.substr(std::min(equals + 1, pair.size())), true);
    }
  }
  return std::nullopt;
}

PageAnswer Text(int status, std::string body) { return {status, kText, std::move(body), {}}; }
PageAnswer Html(std::string body) { return {200, kHtml, std::move(body), {}}; }

}  // namespace

std::variant<PageAnswer, ProfileToTake, SymbolsToLookUp> Route(const PageRequest& request, const CallTrace* trace,
                                                               absl::Duration default_profile) {
  // Without "?", substr(0, npos) takes the whole target and the query is empty.
  const std::size_t mark = request.target.find('?');
  const std::string path = Unescape(request.target.substr(0, mark), false);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : request.target.substr(mark + 1);

  // The comparison is case-sensitive, so "get" is 400.
  if (!absl::c_linear_search(kKnownMethods, request.method)) return PageAnswer{.status = 400};
  const bool get = request.method == "GET" || request.method == "HEAD";

  if (get && path == "/debug/pprof/") return Html(ProfileIndexPage());
  if (get && path == "/debug/pprof/cmdline") {
    absl::StatusOr<std::string> line = CommandLine();
    if (!line.ok()) return Text(500, absl::StrCat(line.status().message(), "\n"));
    return Text(200, *std::move(line));
  }
  if (get && path == "/debug/pprof/profile") {
    // The length is checked here, so a bad "seconds" answers 400 before any profile claims the
    // profiler.
    absl::StatusOr<absl::Duration> duration = ProfileDuration(QueryValue(query, "seconds"), default_profile);
    if (!duration.ok()) return Text(400, absl::StrCat(duration.status().message(), "\n"));
    return ProfileToTake{*duration};
  }
  if ((get || request.method == "POST") && path == "/debug/pprof/symbol") {
    // The raw query is used, not QueryValue, so "+" still separates addresses instead of becoming
    // a space.
    const std::string_view addresses = request.method == "POST" ? request.body : query;
    // Without addresses there is nothing to look up: the page says only that
    // symbols can be had.
    if (addresses.empty()) return SymbolAnswer(SymbolPage(addresses, std::numeric_limits<std::size_t>::max()));
    return SymbolsToLookUp{std::string(addresses)};
  }
  if (get && path == "/debug/pprof/trace") return Text(501, kTraceNotAvailable);
  if (get && (path == "/debug/requests" || path == "/debug/events")) {
    if (!IsLocalClient(request.remote_addr)) return Text(401, kNotAllowed);
    // With no trace the pages are rendered from an empty list.
    const std::vector<TracedCall> calls = trace == nullptr ? std::vector<TracedCall>() : trace->Recent();
    return Html(path == "/debug/requests" ? RequestsPage(calls) : EventsPage(calls));
  }
  return PageAnswer{.status = 404};
}

PageAnswer ProfileAnswer(const absl::StatusOr<std::string>& profile) {
  if (!profile.ok()) {
    return Text(500, absl::StrCat("could not take a CPU profile: ", profile.status().message(), "\n"));
  }
  return PageAnswer{
      200, "application/octet-stream", *profile, {{"Content-Disposition", "attachment; filename=\"profile\""}}};
}

PageAnswer SymbolAnswer(absl::StatusOr<std::string> page) {
  if (page.ok()) return Text(200, *std::move(page));
  // OutOfRange means the page grew past its limit, so 413; any other error is 503.
  return Text(absl::IsOutOfRange(page.status()) ? 413 : 503, absl::StrCat(page.status().message(), "\n"));
}

}  // namespace diagnostics
