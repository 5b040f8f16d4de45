// The logger's size-rotated log file: the rotating file writer and its
// housekeeping.
//
// Lines are appended to the file at `path`. The file is opened on the first
// write (appending to what it already holds, or creating the folder 0744 and
// the file 0644), and is rotated before a write would take it past the size
// limit: it is renamed to its backup name, which carries the UTC time of the
// rotation ("client-2006-01-02T15-04-05.000.log" for "client.log"), and a new
// empty file with the old file's permissions takes its place.
//
// Housekeeping runs on a thread of its own ("log housekeep") while there is a
// pass to run (an OnDemandThread): the opening and each rotation ask for
// one, a request that comes while a pass runs merges into one pending pass,
// and the thread ends when none is pending. When the system refuses that
// thread, the pass waits for the writer: `HousekeepIfRefused`, which the
// logger calls after every line, runs it on the writing thread, so
// housekeeping goes on while threads are scarce. A pass keeps the newest
// `max_backups` backups (a backup and its ".gz" twin count as one), deletes
// those older than `max_age` (by the time in the name), and gzips the rest
// into "<backup>.gz", deleting the uncompressed file.
#ifndef MODULE_LOGGER_ROTATE_H_
#define MODULE_LOGGER_ROTATE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "module/concurrency/on_demand_thread.h"
#include "module/concurrency/spawner.h"
#include "module/logger/logger.h"

namespace logger {

class RotatingFile {
 public:
  // `rotation.max_bytes` <= 0 means kDefaultMaxBytes (64 MiB);
  // `max_backups` <= 0 keeps every backup and a zero `max_age` keeps backups
  // of any age.
  // Housekeeping threads come from `spawner` (null: a spawner of the file's
  // own), which must remain live while the file is.
  RotatingFile(std::string path, Rotation rotation, Clock clock, concurrency::Spawner* spawner = nullptr);
  // Runs a running or pending housekeeping pass to its end, then closes the
  // file.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` whole (rotating first if needed). Returns the error's
  // text on failure, nothing on success; a write that fails part-way is cut
  // back out of the file. Safe for concurrent use.
  std::optional<std::string> Write(std::string_view data);

  // Runs on the calling thread the housekeeping that waits because its
  // thread was refused, to its end; returns at once when none waits. For
  // writers, after `Write` and outside any lock of theirs: the pass takes as
  // long as compressing a backup, and other writers go on meanwhile.
  void HousekeepIfRefused();

  // Forces what was written to storage.
  void Sync();

  // Blocks until no housekeeping pass runs. For tests; returns at once
  // before the first write.
  void Settle();

  const std::string& path() const { return path_; }

 private:
  std::optional<std::string> OpenExistingOrNew(int64_t write_len) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::optional<std::string> OpenNew() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::optional<std::string> Rotate() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CloseFile() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Asks for a pass, on a thread of its own unless one runs already.
  void Wake();
  void HousekeepOnce();

  const std::string path_;
  const std::string dir_;
  const std::string prefix_;  // file name without extension, plus "-"
  const std::string ext_;     // extension of the file name, e.g. ".log"
  const int64_t max_bytes_;
  const int max_backups_;
  const std::chrono::hours max_age_;
  const Clock clock_;

  absl::Mutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_) = -1;
  int64_t size_ ABSL_GUARDED_BY(mu_) = 0;

  concurrency::Spawner own_spawner_;
  // Runs the passes; last, so that it is stopped before the rest goes.
  concurrency::OnDemandThread housekeeping_;
};

// The backup name of the log file at `path` for a rotation at `when`: the
// file name's stem, "-", the UTC time as 2006-01-02T15-04-05.000, then the
// extension, in the same folder.
std::string BackupName(std::string_view path, std::chrono::system_clock::time_point when);

// The time in a backup's file name (without folder), given the log file's
// stem-plus-hyphen `prefix` and the extension `ext` ("client-", ".log");
// nothing when the name is not such a backup. Names ending in `ext` + ".gz"
// are backups too.
std::optional<std::chrono::system_clock::time_point> TimeFromBackupName(std::string_view name, std::string_view prefix,
                                                                        std::string_view ext);

}  // namespace logger

#endif  // MODULE_LOGGER_ROTATE_H_
