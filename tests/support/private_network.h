// Puts the test process into network and mount namespaces of its own, so
// that the worker binary it starts, and the fake peers it serves, reach
// nothing but each other. Call it from main() before any thread starts:
// threads and child processes made afterwards share the namespaces.
#ifndef TESTS_SUPPORT_PRIVATE_NETWORK_H_
#define TESTS_SUPPORT_PRIVATE_NETWORK_H_

#include <string>

#include "absl/status/status.h"

namespace testing_support {

// New network namespace with loopback up, and a private mount namespace so
// that bind mounts (hosts file, CA bundle) stay inside this process tree.
absl::Status EnterPrivateNetwork();

// Why the namespaces could not be entered, or empty when they were. Tests
// that need them skip with this reason.
const std::string& PrivateNetworkError();

// Adds an address such as "127.0.0.2/8" to loopback inside the namespace.
absl::Status AddLoopbackAddress(const std::string& cidr);

// Bind-mounts `source` over `target` (for /etc/hosts and the CA bundle).
absl::Status BindMount(const std::string& source, const std::string& target);

// A bind mount that is undone when the test ends.
class ScopedBindMount {
 public:
  ScopedBindMount(const std::string& source, const std::string& target);
  ~ScopedBindMount();
  ScopedBindMount(const ScopedBindMount&) = delete;
  ScopedBindMount& operator=(const ScopedBindMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string target_;
  bool mounted_ = false;
  std::string error_;
};

// The system's CA bundle, which libcurl and gRPC read; tests mount theirs
// over it.
inline constexpr char kSystemTrustStore[] = "/etc/ssl/certs/ca-certificates.crt";

// Takes the proxy settings out of this process's environment, so that HTTP
// clients made by tests talk to loopback directly.
void ClearProxyEnvironment();

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PRIVATE_NETWORK_H_
