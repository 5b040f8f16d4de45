// Where a test's app-API connections go to reach a fake app API.
#ifndef TESTS_APP_CLIENT_TASK_APP_API_OPTIONS_H_
#define TESTS_APP_CLIENT_TASK_APP_API_OPTIONS_H_

#include "app/client/task/bili/client.h"
#include "fakes/app_api.h"

namespace task_testing {

// The fake's address, its CA as the only trusted root, and the app host's
// name that its certificate carries.
inline bili::ConnectionOptions AppApiConnection(const fakes::AppApi& api) {
  bili::ConnectionOptions options;
  options.target = api.target();
  options.pem_root_certs = api.ca_pem();
  options.ssl_target_name_override = fakes::kAppGrpcName;
  return options;
}

}  // namespace task_testing

#endif  // TESTS_APP_CLIENT_TASK_APP_API_OPTIONS_H_
