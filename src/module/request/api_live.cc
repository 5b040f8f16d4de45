// The call of the live service API.
#include <utility>

#include "module/request/option.h"

namespace request {
namespace {

constexpr char kSearchUserPath[] = "/banned_service/v2/Silent/search_user";

}  // namespace

WebCall Request::SearchUserCall(const std::string& name) {
  // Sends the current cookies from CookiesNow, unlike GrabListCall, which sends none.
  WebCall call = NewCall(urls_.live_api + kSearchUserPath, mainHeader(urls_), CookiesNow());
  call.query.Set("search", name);
  // Replaces the default limit kMaxAnswerBytes with kMaxSearchAnswerBytes; a longer answer fails
  // with its body cut, as Decoded describes.
  call.max_answer_bytes = kMaxSearchAnswerBytes;
  return call;
}

void Request::SearchUser(const std::string& name, WebCompletion<SearchUserResp> done) {
  FetchAsync<SearchUserResp>(*client_, SearchUserCall(name), std::move(done));
}

}  // namespace request
