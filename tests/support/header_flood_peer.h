// A hostile HTTP/2 peer over TLS on loopback, for tests of what a client
// does with a header block that never ends: it accepts one connection, speaks
// just enough HTTP/2 to take the client's first request, and answers it with
// a HEADERS frame without END_HEADERS followed by CONTINUATION frames for as
// long as the client reads them (at most `flood_limit`). It reads nothing
// once the flood has begun.
#ifndef TESTS_SUPPORT_HEADER_FLOOD_PEER_H_
#define TESTS_SUPPORT_HEADER_FLOOD_PEER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/raw_listener.h"

namespace testing_support {

class HeaderFloodPeer {
 public:
  // What each CONTINUATION frame carries.
  enum class Fill {
    kNothing,       // empty frames: the header block grows by nothing
    kHeaderFields,  // small header fields ("x: a", 34 bytes of metadata each), 16 KiB a frame
    kOneLongValue,  // one field whose value is announced as 2 GiB long, 16 KiB of it a frame
  };
  struct Options {
    std::string cert_pem;
    std::string key_pem;
    Fill fill = Fill::kNothing;
    std::chrono::milliseconds flood_limit = std::chrono::seconds(30);
  };

  explicit HeaderFloodPeer(Options options);
  ~HeaderFloodPeer();  // stops the flood and waits for the peer's thread
  HeaderFloodPeer(const HeaderFloodPeer&) = delete;
  HeaderFloodPeer& operator=(const HeaderFloodPeer&) = delete;

  bool ok() const { return listener_.ok(); }
  int port() const { return listener_.port(); }

  // Ends the flood within some 100 ms and waits for the peer's thread.
  void Stop();

  // Whether the flood began: a request came and its answer's HEADERS frame
  // went out.
  bool Flooding() const { return flooding_.load(); }
  // CONTINUATION frames written so far.
  uint64_t Frames() const { return frames_.load(); }
  // Whether the flood has ended, and whether it ended because the client
  // closed the connection (rather than Stop or `flood_limit`).
  bool Ended() const { return ended_.load(); }
  bool ClientClosed() const { return client_closed_.load(); }
  // When the flood ended, as steady_clock time since its epoch.
  std::chrono::nanoseconds EndedAt() const { return std::chrono::nanoseconds(ended_at_.load()); }
  // The CPU time that the peer's thread has used, once the flood has ended.
  std::chrono::nanoseconds Cpu() const { return std::chrono::nanoseconds(cpu_.load()); }
  // The peer thread's id (as gettid gives it), once it runs; 0 before.
  int Tid() const { return tid_.load(); }

 private:
  void Serve();

  const Options options_;
  RawListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> flooding_{false};
  std::atomic<uint64_t> frames_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> client_closed_{false};
  std::atomic<int64_t> ended_at_{0};
  std::atomic<int64_t> cpu_{0};
  std::atomic<int> tid_{0};
  std::thread thread_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_HEADER_FLOOD_PEER_H_
