/*
 * Checks how a configured account becomes the request client's identity. ClientAccountOf copies
 * the access key and cookies, and AccountCookies lists the six cookies under their wire names in a
 * fixed order. NewRequest, given the start-up options, is checked to take the proxies and the
 * account.
 */
#include "app/client/config/request_options.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace request {
namespace {

using ::testing::ElementsAre;

// Every field its own value, so that a value taken from the wrong field
// shows under the wrong cookie name.
config::Account DistinctAccount() {
  config::Account account;
  account.Uname = "uname";
  account.AccessKey = "access-key";
  account.RefreshToken = "refresh-token";
  account.DeviceId = "device-id";
  account.Cookies = {.SESSDATA = "sessdata",
                     .BiliJct = "bili-jct",
                     .DedeUserID = "42",
                     .DedeUserIDCkMd5 = "ck-md5",
                     .Sid = "sid",
                     .Buvid = "buvid"};
  return account;
}

TEST(RequestOptions, AnAccountGivesItsAccessKeyAndItsSixCookiesByName) {
  const ClientAccount account = ClientAccountOf(DistinctAccount());
  EXPECT_EQ(account.access_key, "access-key");
  // ElementsAre fixes the order as well as the names, for example BiliJct sent as bili_jct and
  // DedeUserIDCkMd5 as DedeUserID__ckMd5.
  EXPECT_THAT(AccountCookies(account),
              ElementsAre(Cookie{"SESSDATA", "sessdata"}, Cookie{"bili_jct", "bili-jct"}, Cookie{"DedeUserID", "42"},
                          Cookie{"DedeUserID__ckMd5", "ck-md5"}, Cookie{"sid", "sid"}, Cookie{"Buvid", "buvid"}));
  // A default account maps to a default ClientAccount.
  EXPECT_EQ(ClientAccountOf(config::Account{}), ClientAccount{});
}

TEST(RequestOptions, StartUpsOptionsSetTheProxiesAndTheAccount) {
  config::Config conf;
  conf.Proxy = {.Api = "https://api-proxy.invalid", .App = "https://app-proxy.invalid/", .Grpc = "grpc-proxy"};
  const std::unique_ptr<Request> client = NewRequest({WithClientConfig(conf), WithClientAccount(DistinctAccount())});
  EXPECT_EQ(client->ApiProxyUrl(), "https://api-proxy.invalid");
  EXPECT_EQ(client->AppProxyUrl(), "https://app-proxy.invalid/");
  EXPECT_EQ(client->AccessKey(), "access-key");
  // The only field holding 42 is DedeUserID, so AccountMid must come from that cookie.
  EXPECT_EQ(client->AccountMid(), "42");
  EXPECT_FALSE(client->HoldsEmptyAccount());
}

}  // namespace
}  // namespace request
