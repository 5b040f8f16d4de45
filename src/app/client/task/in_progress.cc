/*
 * Each method holds the mutex for its whole body, so a test and an insertion never interleave:
 * when two callers race to insert one id, exactly one of them gets true. Ids returns a copy, in no
 * fixed order.
 */
#include "app/client/task/in_progress.h"

namespace task {

bool InProgress::InsertIfAbsent(const std::string& id) {
  absl::MutexLock lock(&mu_);
  return ids_.insert(id).second;
}

bool InProgress::Contains(const std::string& id) const {
  absl::MutexLock lock(&mu_);
  return ids_.contains(id);
}

void InProgress::Remove(const std::string& id) {
  absl::MutexLock lock(&mu_);
  ids_.erase(id);
}

void InProgress::RetainOnly(const absl::flat_hash_set<std::string>& keep) {
  absl::MutexLock lock(&mu_);
  absl::erase_if(ids_, [&](const std::string& id) { return !keep.contains(id); });
}

std::vector<std::string> InProgress::Ids() const {
  absl::MutexLock lock(&mu_);
  return {ids_.begin(), ids_.end()};
}

}  // namespace task
