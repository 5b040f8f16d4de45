// The login call that the pool's hourly cookie check makes for each account
// (Account::VerifyCookies, which decodes only the answer's code). It stands
// apart from the pool's header so that only the check and its tests pull in
// the web-API client's records and the HTTP client.
#ifndef APP_CLIENT_ACCOUNT_VERIFY_H_
#define APP_CLIENT_ACCOUNT_VERIFY_H_

#include "app/client/config/config.h"
#include "module/request/api.h"
#include "module/request/call.h"
#include "module/request/http_client.h"
#include "module/request/result.h"

namespace account {

// The login call of one account, its answer decoded into the whole NavResp:
// GET "/x/web-interface/nav" of the main web API at `urls`, with the
// account's six cookies and the two headers of `mainHeader`, on a new HTTP
// client made for this one call (so with an empty cookie store and no
// connection of another call), which runs it on the calling thread.
request::WebResult<request::NavResp> nav(const config::Account& account, const request::BaseUrls& urls = {},
                                         const request::HttpOptions& http = {});

}  // namespace account

#endif  // APP_CLIENT_ACCOUNT_VERIFY_H_
