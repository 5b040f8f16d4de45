/*
 * Defines malloc_trim for the whole binary. Each call appends the calling thread's name to a list
 * under trims_mu, then forwards to the next malloc_trim in symbol search order. TrimThreads copies
 * the list, and ClearTrims empties it.
 */
#include "support/trim_probe.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace testing_support {
namespace {

absl::Mutex trims_mu(absl::kConstInit);
std::vector<std::string>* trim_threads ABSL_GUARDED_BY(trims_mu) = nullptr;

}  // namespace

std::vector<std::string> TrimThreads() {
  absl::MutexLock lock(&trims_mu);
  return trim_threads == nullptr ? std::vector<std::string>{} : *trim_threads;
}

void ClearTrims() {
  absl::MutexLock lock(&trims_mu);
  if (trim_threads != nullptr) trim_threads->clear();
}

}  // namespace testing_support

extern "C" int malloc_trim(size_t pad) {
  // Thread names fit 16 bytes with the NUL. If the lookup fails, the name stays empty.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  {
    absl::MutexLock lock(&testing_support::trims_mu);
    if (testing_support::trim_threads == nullptr) testing_support::trim_threads = new std::vector<std::string>;
    testing_support::trim_threads->push_back(name);
  }
  using Trim = int (*)(size_t);
  // Looked up once. Without another malloc_trim, the call does nothing and returns 0.
  static const Trim allocators_own = reinterpret_cast<Trim>(dlsym(RTLD_NEXT, "malloc_trim"));
  return allocators_own == nullptr ? 0 : allocators_own(pad);
}
