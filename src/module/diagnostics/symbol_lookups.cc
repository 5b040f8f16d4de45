/*
 * Queues symbol look-ups from the listener's I/O thread and resolves them one at a time on a
 * helper thread started on demand. Resolve appends under mu_ and wakes the thread; ResolveWaiting
 * takes each look-up from the front under the lock but builds its page and calls done outside it,
 * so new look-ups can queue meanwhile. Stop sets stopped_ and clears the queue before it stops the
 * thread, so the loop returns at its next check.
 */
#include "module/diagnostics/symbol_lookups.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "module/diagnostics/pprof_pages.h"

namespace diagnostics {
namespace {

constexpr char kThreadName[] = "symbol lookup";

}  // namespace

SymbolLookups::SymbolLookups(concurrency::Spawner& spawner, std::size_t max_waiting, std::size_t max_page_bytes)
    : max_waiting_(max_waiting),
      max_page_bytes_(max_page_bytes),
      thread_(spawner, kThreadName, [this] { ResolveWaiting(); }) {}

SymbolLookups::~SymbolLookups() { Stop(); }

absl::Status SymbolLookups::Resolve(std::string addresses, Done done) {
  absl::MutexLock lock(&mu_);
  if (stopped_) return absl::UnavailableError("symbol look-ups have stopped");
  // The count holds only look-ups not yet taken, since ResolveWaiting pops one before resolving
  // it; with max_waiting 8, a ninth waiting look-up is refused.
  if (waiting_.size() >= max_waiting_) {
    return absl::UnavailableError(absl::StrCat("symbol look-ups are busy (", max_waiting_, " waiting); try again"));
  }
  waiting_.push_back({std::move(addresses), std::move(done)});
  // Woken under mu_: a thread that runs cannot take the look-up before the
  // refusal below gives it back.
  const absl::Status started = thread_.Wake();
  // A thread had again re-arms the one-time message, so a later run of refusals is reported once
  // more.
  if (started.ok()) {
    refusal_told_ = false;
    return absl::OkStatus();
  }
  // No thread runs, so nothing has taken the look-up.
  waiting_.pop_back();
  const std::string why = absl::StrCat("no thread for symbol look-ups: ", started.message());
  if (!refusal_told_) {
    refusal_told_ = true;
    const std::string line = absl::StrCat("diagnostics listener: ", why, "; look-ups are refused until one is had\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return absl::ResourceExhaustedError(why);
}

void SymbolLookups::Stop() {
  {
    absl::MutexLock lock(&mu_);
    stopped_ = true;
    waiting_.clear();
  }
  thread_.Stop();
}

void SymbolLookups::ResolveWaiting() {
  while (true) {
    std::optional<Lookup> lookup;
    {
      absl::MutexLock lock(&mu_);
      if (stopped_ || waiting_.empty()) return;
      lookup.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    // Outside the lock, so Resolve and Stop are not held up while a long page is built.
    lookup->done(SymbolPage(lookup->addresses, max_page_bytes_));
  }
}

}  // namespace diagnostics
