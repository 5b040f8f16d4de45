// The symbol look-ups of "/debug/pprof/symbol", resolved on a helper thread
// of their own, so that the listener's one I/O thread (server.h) never waits
// for them: the first look-up reads the executable's symbol tables
// (function_table.h), and dladdr, which resolves the addresses of shared
// libraries, searches a whole symbol table for each address: a look-up of
// kMaxBodyBytes of those takes a good part of a second.
//
// The thread ("symbol lookup") comes when look-ups come and leaves when none
// waits (an OnDemandThread); it resolves them one at a time, in turn. At most
// `max_waiting` look-ups wait beside the one being resolved; a look-up past
// them is refused at once, so that a flood of them costs a bounded queue and
// a bounded wait.
#ifndef MODULE_DIAGNOSTICS_SYMBOL_LOOKUPS_H_
#define MODULE_DIAGNOSTICS_SYMBOL_LOOKUPS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "module/concurrency/on_demand_thread.h"
#include "module/concurrency/spawner.h"

namespace diagnostics {

// Look-ups that may wait while one is being resolved.
inline constexpr std::size_t kMaxWaitingLookups = 8;

class SymbolLookups {
 public:
  // The look-up's page (SymbolPage), or its OutOfRange error. Called on the
  // helper thread.
  using Done = std::function<void(absl::StatusOr<std::string> page)>;

  // The thread comes from `spawner`, which must remain live while this
  // object is. A page longer than `max_page_bytes` is not made.
  SymbolLookups(concurrency::Spawner& spawner, std::size_t max_waiting, std::size_t max_page_bytes);
  // Stop.
  ~SymbolLookups();

  SymbolLookups(const SymbolLookups&) = delete;
  SymbolLookups& operator=(const SymbolLookups&) = delete;

  // Queues the look-up of `addresses`; `done` gets its page once it is
  // resolved. Fails at once, without calling `done`: Unavailable when
  // `max_waiting` look-ups wait already or after Stop, ResourceExhausted
  // when the system refuses the thread (written to standard error, once
  // until a thread is had again).
  absl::Status Resolve(std::string addresses, Done done);

  // Starts no more look-ups and drops those waiting (their `done` is never
  // called); blocks until the one being resolved, if any, has had its `done`
  // called.
  void Stop();

 private:
  struct Lookup {
    std::string addresses;
    Done done;
  };

  // The thread's work: resolves the waiting look-ups until none is left.
  void ResolveWaiting();

  const std::size_t max_waiting_;
  const std::size_t max_page_bytes_;

  absl::Mutex mu_;
  std::deque<Lookup> waiting_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  bool refusal_told_ ABSL_GUARDED_BY(mu_) = false;  // since a thread was last had

  // Last, so that it is stopped before the rest goes.
  concurrency::OnDemandThread thread_;
};

}  // namespace diagnostics

#endif  // MODULE_DIAGNOSTICS_SYMBOL_LOOKUPS_H_
