// A TCP listener on 127.0.0.1 at a free port (or a given one), for tests whose peer speaks
// raw bytes (a server that never answers, one that answers in the wrong
// protocol, one that sends without end). The test accepts and talks itself.
#ifndef TESTS_SUPPORT_RAW_LISTENER_H_
#define TESTS_SUPPORT_RAW_LISTENER_H_

#include <chrono>

namespace testing_support {

class RawListener {
 public:
  // Binds `port` (0: a free one) and listens at once; ok() tells whether
  // that worked.
  explicit RawListener(int port = 0);
  ~RawListener() { Close(); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

  // The next connection, accepted within `timeout`; -1 when none came. The
  // caller owns and closes it.
  int Accept(std::chrono::milliseconds timeout) const;
  // Stops listening, so that another server may take the port (the address
  // is reusable at once). The port number stays readable.
  void Close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_RAW_LISTENER_H_
