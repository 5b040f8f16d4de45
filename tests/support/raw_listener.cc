/*
 * Opens an IPv4 listening socket on loopback and reads back the bound port, so that port 0 reports
 * the one the system chose. Any setup failure leaves the descriptor at -1 and ok() false.
 */
#include "support/raw_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

RawListener::RawListener(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int yes = 1;
  // Lets a port just freed by Close be bound again at once.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(address.sin_port);
}

void RawListener::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int RawListener::Accept(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return -1;
  pollfd waiting{fd_, POLLIN, 0};
  // A timeout or a poll failure gives -1 instead of blocking in accept.
  if (poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace testing_support
