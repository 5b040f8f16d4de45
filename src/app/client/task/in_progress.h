// The set of task ids in progress: accepted by the poll and not yet finished.
// The poll and any number of uploads use it at once; every insertion, test
// and removal is one step under the set's lock.
#ifndef APP_CLIENT_TASK_IN_PROGRESS_H_
#define APP_CLIENT_TASK_IN_PROGRESS_H_

#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"

namespace task {

class InProgress {
 public:
  // Inserts `id` unless present; true when it was inserted now.
  bool InsertIfAbsent(const std::string& id);
  bool Contains(const std::string& id) const;
  void Remove(const std::string& id);
  // Removes every id that `keep` does not hold.
  void RetainOnly(const absl::flat_hash_set<std::string>& keep);
  std::vector<std::string> Ids() const;

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_set<std::string> ids_ ABSL_GUARDED_BY(mu_);
};

}  // namespace task

#endif  // APP_CLIENT_TASK_IN_PROGRESS_H_
