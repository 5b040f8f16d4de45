// The call of the live service API.
#include "module/request/option.h"

namespace request {
namespace {

constexpr char kSearchUserPath[] = "/banned_service/v2/Silent/search_user";

}  // namespace

WebResult<SearchUserResp> Request::SearchUser(const std::string& name) {
  WebCall call = NewCall(urls_.live_api + kSearchUserPath, mainHeader(urls_), CookiesNow());
  call.query.Set("search", name);
  return Fetch<SearchUserResp>(*client_, call);
}

}  // namespace request
