// The calls of the main web API and of the older dynamic web API.
#include <openssl/rand.h>

#include <cstdio>
#include <random>
#include <utility>

#include "absl/strings/str_cat.h"
#include "module/request/option.h"

namespace request {
namespace {

constexpr char kFanRecentPath[] = "/x/garb/rank/fan/recent";
constexpr char kSearchTypePath[] = "/x/web-interface/search/type";
constexpr char kFeedSpacePath[] = "/dynamic_svr/v1/dynamic_svr/space_history";
constexpr char kDynamicDetailPath[] = "/x/polymer/web-dynamic/v1/detail";

// The "buvid3" numbers are drawn from 0 to 99998.
constexpr int64_t kBuvidNumbers = 99999;

// A new random (version 4) UUID in capitals, with its hyphens.
std::string NewUuid() {
  // Sixteen random bytes; when OpenSSL's generator fails (RAND_bytes does not return 1), each byte
  // instead takes the low eight bits of a std::random_device draw.
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device device;
    for (unsigned char& byte : b) byte = static_cast<unsigned char>(device());
  }
  // Sets the version nibble to 4 and keeps the low nibble: a byte 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Keeps the low six bits and sets the top two to binary 10, the RFC 4122 variant: 0xFF becomes
  // 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // Room for 32 hex digits, 4 hyphens and the terminating NUL; %02X writes each byte as two
  // capital digits.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace

WebCall Request::FanRecentCall(int64_t item_id) {
  // Each Call method only builds the request, here with the cookies current at the time of the
  // call; the method of the same name hands it to FetchAsync with the completion.
  WebCall call = NewCall(urls_.main_api + kFanRecentPath, mainHeader(urls_), CookiesNow());
  call.query.Set("item_id", absl::StrCat(item_id));
  return call;
}

void Request::FanRecent(int64_t item_id, WebCompletion<FanRecentResp> done) {
  FetchAsync<FanRecentResp>(*client_, FanRecentCall(item_id), std::move(done));
}

WebCall Request::SearchTypeCall(const std::string& keyword) {
  // Starts with no cookies; the line below sets the only one.
  WebCall call = NewCall(urls_.main_api + kSearchTypePath, mainHeader(urls_), {});
  call.query.Set("keyword", keyword);
  call.query.Set("page", "1");
  call.query.Set("search_type", "bili_user");
  // The only cookie of this call: a browser id made anew for it.
  call.cookies = {{"buvid3", absl::StrCat(NewUuid(), random_.Uniform(kBuvidNumbers), "infoc")}};
  // A cap on the answer's size for this call alone; the other calls here set none of their own.
  call.max_answer_bytes = kMaxSearchAnswerBytes;
  return call;
}

void Request::SearchType(const std::string& keyword, WebCompletion<SearchTypeResp> done) {
  FetchAsync<SearchTypeResp>(*client_, SearchTypeCall(keyword), std::move(done));
}

WebCall Request::FeedSpaceCall(int64_t mid, const std::string& offset) {
  // Goes to the dynamic API's base rather than the main one, with a header built from `mid`.
  WebCall call = NewCall(urls_.dynamic_api + kFeedSpacePath, spaceHeader(urls_, mid), CookiesNow());
  call.query.Set("host_mid", absl::StrCat(mid));
  // `offset` is sent as given, an empty one included.
  call.query.Set("offset", offset);
  return call;
}

void Request::FeedSpace(int64_t mid, const std::string& offset, WebCompletion<FeedSpaceResp> done) {
  FetchAsync<FeedSpaceResp>(*client_, FeedSpaceCall(mid, offset), std::move(done));
}

WebCall Request::DynamicV1DetailCall(int64_t dynamic_id) {
  WebCall call = NewCall(urls_.main_api + kDynamicDetailPath, dynamicHeader(urls_, dynamic_id), CookiesNow());
  call.query.Set("id", absl::StrCat(dynamic_id));
  return call;
}

void Request::DynamicV1Detail(int64_t dynamic_id, WebCompletion<DynamicV1DetailResp> done) {
  FetchAsync<DynamicV1DetailResp>(*client_, DynamicV1DetailCall(dynamic_id), std::move(done));
}

}  // namespace request
