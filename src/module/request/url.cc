#include "module/request/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <utility>

#include "absl/strings/ascii.h"

namespace request {

std::optional<UrlParts> SplitUrl(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<UrlParts> parts;
  char* scheme = nullptr;
  char* host = nullptr;
  char* path = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_PATH, &path, 0) == CURLUE_OK && host[0] != '\0') {
    std::string path_text = path;
    if (path_text.empty() || path_text[0] != '/') path_text.insert(path_text.begin(), '/');
    parts = UrlParts{absl::AsciiStrToLower(scheme), absl::AsciiStrToLower(host), std::move(path_text)};
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(path);
  curl_url_cleanup(handle);
  return parts;
}

bool IsIpAddress(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

}  // namespace request
