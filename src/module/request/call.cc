/*
 * Builds the parts of a web call, namely the header sets, the account cookies and a WebCall with
 * an empty query, and turns a finished WebCall into the HttpRequest that Fetch and FetchAsync
 * send.
 */
#include "module/request/call.h"

#include <utility>

#include "absl/strings/str_cat.h"

namespace request {

Header mainHeader(const BaseUrls& urls) { return {{"user-agent", kUserAgent}, {"referer", urls.main_site + "/"}}; }

Header spaceHeader(const BaseUrls& urls, int64_t mid) {
  return {{"user-agent", kUserAgent},
          {"origin", urls.space_site},
          {"referer", absl::StrCat(urls.space_site, "/", mid, "/dynamic")}};
}

Header dynamicHeader(const BaseUrls& urls, int64_t dynamic_id) {
  return {{"user-agent", kUserAgent},
          {"origin", urls.dynamic_site},
          {"referer", absl::StrCat(urls.dynamic_site, "/", dynamic_id)}};
}

std::vector<Cookie> AccountCookies(const ClientAccount& account) {
  // Values go in as stored, so an empty account field still appears in the list as a cookie with
  // an empty value.
  return {{"SESSDATA", account.sessdata},
          {"bili_jct", account.bili_jct},
          {"DedeUserID", account.dede_user_id},
          {"DedeUserID__ckMd5", account.dede_user_id_ckmd5},
          {"sid", account.sid},
          {"Buvid", account.buvid}};
}

WebCall NewCall(std::string url, Header header, std::vector<Cookie> cookies) {
  WebCall call;
  call.url = std::move(url);
  call.header = std::move(header);
  call.cookies = std::move(cookies);
  return call;
}

HttpRequest ToHttpRequest(const WebCall& call) {
  HttpRequest request;
  request.url = call.url;
  const std::string query = call.query.Encode();
  // An empty query adds no "?", so the URL stays as given; a query that encodes to "pn=1" turns
  // ".../list" into ".../list?pn=1".
  if (!query.empty()) absl::StrAppend(&request.url, "?", query);
  request.headers = call.header;
  request.cookies = call.cookies;
  request.max_answer_bytes = call.max_answer_bytes;
  return request;
}

}  // namespace request
