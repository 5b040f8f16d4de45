// The worker's settings and accounts in the web-API client's own terms.
// Start-up makes the client with `WithClientConfig` and `WithClientAccount`;
// the hourly cookie job and the account module's login check convert an
// account of the pool with `ClientAccountOf`.
//
// These stand beside the config module, in a library of their own, so that
// the request module needs nothing of the worker's, the config module needs
// nothing of the web client's, and both the account module and the task
// engine, which sits above it, can convert the same way.
#ifndef APP_CLIENT_CONFIG_REQUEST_OPTIONS_H_
#define APP_CLIENT_CONFIG_REQUEST_OPTIONS_H_

#include "app/client/config/config.h"
#include "module/request/call.h"
#include "module/request/option.h"

namespace request {

// The account's access key and its six cookies.
ClientAccount ClientAccountOf(const config::Account& account);

// Takes `Proxy.Api` and `Proxy.App` of the configuration.
Option WithClientConfig(const config::Config& conf);
// Takes the account's access key and its six cookies.
Option WithClientAccount(const config::Account& account);

}  // namespace request

#endif  // APP_CLIENT_CONFIG_REQUEST_OPTIONS_H_
