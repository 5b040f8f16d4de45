// The call of the app web API.
#include <utility>

#include "absl/strings/str_cat.h"
#include "module/request/option.h"

namespace request {
namespace {

constexpr char kGrabListPath[] = "/x/v2/space/garb/list";

}  // namespace

WebCall Request::GrabListCall(int64_t pn, int64_t ps, int64_t vmid) {
  // A configured app proxy is used as written, directly followed by the path.
  const std::string& appUrl = appProxyUrl_.empty() ? urls_.app_api : appProxyUrl_;
  WebCall call = NewCall(appUrl + kGrabListPath, mainHeader(urls_), {});
  call.query.Set("pn", absl::StrCat(pn));
  call.query.Set("ps", absl::StrCat(ps));
  call.query.Set("vmid", absl::StrCat(vmid));
  return call;
}

void Request::GrabList(int64_t pn, int64_t ps, int64_t vmid, WebCompletion<GrabListResp> done) {
  FetchAsync<GrabListResp>(*client_, GrabListCall(pn, ps, vmid), std::move(done));
}

}  // namespace request
