/*
 * Turns the worker's configuration and pool accounts into the request module's options: the proxy
 * URLs from the configuration, and an account's access key and six cookies, copied field by field.
 */
#include "app/client/config/request_options.h"

namespace request {

ClientAccount ClientAccountOf(const config::Account& account) {
  const config::Cookies& c = account.Cookies;
  return {.access_key = account.AccessKey,
          .sessdata = c.SESSDATA,
          .bili_jct = c.BiliJct,
          .dede_user_id = c.DedeUserID,
          .dede_user_id_ckmd5 = c.DedeUserIDCkMd5,
          .sid = c.Sid,
          .buvid = c.Buvid};
}

Option WithClientConfig(const config::Config& conf) {
  return WithProxyUrls({.api = conf.Proxy.Api, .app = conf.Proxy.App});
}

Option WithClientAccount(const config::Account& account) { return WithAccount(ClientAccountOf(account)); }

}  // namespace request
