// The login call that the pool's hourly cookie check makes for each account
// (Account::VerifyCookies, which decodes only the answer's code). It stands
// apart from the pool's header so that only the check and its tests pull in
// the web-API client's records and the HTTP client.
#ifndef APP_CLIENT_ACCOUNT_VERIFY_H_
#define APP_CLIENT_ACCOUNT_VERIFY_H_

#include <cstdint>
#include <optional>

#include "app/client/config/config.h"
#include "module/request/api.h"
#include "module/request/call.h"
#include "module/request/http_client.h"
#include "module/request/result.h"

namespace account {

// The one member of the nav answer that the cookie check reads. The check
// decodes it alone: the members it never reads come in more types than
// NavResp declares (a flag as 1, an amount as text), and any such mismatch
// would fail the whole decoding and with it a logged-in account. The code
// must be given: an answer without one (an empty object, a page, a message
// alone) says nothing about the login, and a code read as 0 by default would
// pass the account and send its cookies out for an hour.
struct NavCode {
  std::optional<int64_t> code;
  REQUEST_FIELDS(NavCode, REQUEST_FIELD(code))
};

// The login call of one account, its answer decoded into `Answer`: the whole
// NavResp, or NavCode alone as the cookie check decodes it. GET
// "/x/web-interface/nav" of the main web API at `urls`, with the account's
// six cookies and the two headers of `mainHeader`, on a new HTTP client made
// for this one call (so with an empty cookie store and no connection of
// another call), which runs it on the calling thread.
template <class Answer = request::NavResp>
request::WebResult<Answer> nav(const config::Account& account, const request::BaseUrls& urls = {},
                               const request::HttpOptions& http = {});

extern template request::WebResult<request::NavResp> nav(const config::Account&, const request::BaseUrls&,
                                                         const request::HttpOptions&);
extern template request::WebResult<NavCode> nav(const config::Account&, const request::BaseUrls&,
                                                const request::HttpOptions&);

}  // namespace account

#endif  // APP_CLIENT_ACCOUNT_VERIFY_H_
