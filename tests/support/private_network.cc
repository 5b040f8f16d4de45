/*
 * Moves the process into new network and mount namespaces, makes every mount private so that later
 * bind mounts stay inside, and brings loopback up, keeping any failure as text for
 * PrivateNetworkError. It also adds loopback addresses by running the ip tool, makes plain and
 * scoped bind mounts, and takes proxy settings out of the environment.
 */
#include "support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testing_support {
namespace {

std::string& ErrorText() {
  // Allocated once and never freed, so the text stays readable even during static destruction; it
  // reads "not entered" until EnterPrivateNetwork runs.
  static std::string* text = new std::string("not entered");
  return *text;
}

absl::Status Errno(const std::string& what) { return absl::InternalError(what + ": " + std::strerror(errno)); }

absl::Status LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Errno("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  absl::Status status;
  // Reads the current flags first and writes them back with UP and RUNNING added, so the
  // interface's other flags are kept.
  if (ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
    status = Errno("SIOCGIFFLAGS lo");
  } else {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(fd, SIOCSIFFLAGS, &request) < 0) status = Errno("SIOCSIFFLAGS lo");
  }
  close(fd);
  return status;
}

}  // namespace

absl::Status EnterPrivateNetwork() {
  // unshare needs privileges; without them the reason is kept so that tests can skip with it.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    ErrorText() = std::string("the kernel refused private namespaces: ") + std::strerror(errno);
    return absl::FailedPreconditionError(ErrorText());
  }
  // Mounts made from here on must not leak to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ErrorText() = std::string("cannot make mounts private: ") + std::strerror(errno);
    return absl::FailedPreconditionError(ErrorText());
  }
  if (absl::Status status = LoopbackUp(); !status.ok()) {
    ErrorText() = std::string(status.message());
    return status;
  }
  ErrorText().clear();
  return absl::OkStatus();
}

const std::string& PrivateNetworkError() { return ErrorText(); }

absl::Status AddLoopbackAddress(const std::string& cidr) {
  pid_t pid = fork();
  if (pid < 0) return Errno("fork");
  if (pid == 0) {
    // The ip tool is looked up on PATH; exit code 127 means exec failed, which the parent reports
    // like any other nonzero exit.
    execlp("ip", "ip", "addr", "add", cidr.c_str(), "dev", "lo", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return absl::InternalError("ip addr add " + cidr + " failed");
  }
  return absl::OkStatus();
}

absl::Status BindMount(const std::string& source, const std::string& target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Errno("bind mount " + source + " over " + target);
  }
  return absl::OkStatus();
}

ScopedBindMount::ScopedBindMount(const std::string& source, const std::string& target) : target_(target) {
  absl::Status status = BindMount(source, target);
  mounted_ = status.ok();
  error_ = std::string(status.message());
}

ScopedBindMount::~ScopedBindMount() {
  // MNT_DETACH unmounts lazily, so this succeeds even while files under the target are still open.
  if (mounted_) umount2(target_.c_str(), MNT_DETACH);
}

void ClearProxyEnvironment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "grpc_proxy"}) {
    unsetenv(name);
  }
  // "*" makes clients that honour no_proxy bypass proxies for every host.
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
}

}  // namespace testing_support
