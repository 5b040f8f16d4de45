// A client socket of our own on 127.0.0.1, for the diagnostics listener's
// tests with clients that misbehave: that never read, send half a request,
// or close their sending side.
#ifndef TESTS_MODULE_DIAGNOSTICS_RAW_CLIENT_H_
#define TESTS_MODULE_DIAGNOSTICS_RAW_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace diagnostics {

class RawClient {
 public:
  // `receive_buffer` > 0: the socket's receive buffer, as small as the
  // system allows for a value that small, so that a client that does not
  // read holds up its answer at once.
  explicit RawClient(int port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The system completes the connection before the listener accepts it.
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Sends all of `bytes` unless `timeout` passes first (the listener does
  // not read them); true when all went.
  bool SendWithin(std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd writable{fd_, POLLOUT, 0};
      if (poll(&writable, 1, static_cast<int>(Left(end).count())) <= 0) return false;
    }
    return true;
  }

  // Closes the sending side only: the client still reads.
  void CloseSending() { shutdown(fd_, SHUT_WR); }

  // Reads until `received` holds at least `bytes` (true), or the listener
  // closes or `timeout` passes first (false).
  bool ReadAtLeast(std::size_t bytes, std::chrono::milliseconds timeout, std::string* received) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (received->size() < bytes) {
      pollfd readable{fd_, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(Left(end).count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, std::min(sizeof(chunk), bytes - received->size()), 0);
      if (n <= 0) return false;
      received->append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what the listener sends until it closes the connection (true) or
  // `timeout` passes (false). It looks at least once, so a timeout of 0 tells
  // whether the connection is closed already.
  bool ReadUntilClosed(std::chrono::milliseconds timeout, std::string* received = nullptr) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      pollfd readable{fd_, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(Left(end).count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return true;  // closed, or reset
      if (received != nullptr) received->append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  static std::chrono::milliseconds Left(std::chrono::steady_clock::time_point end) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
  }

  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace diagnostics

#endif  // TESTS_MODULE_DIAGNOSTICS_RAW_CLIENT_H_
