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
// Housekeeping runs on a background thread of its own while there is a pass
// to run: the opening and each rotation ask for one, a request that comes
// while a pass runs merges into one pending pass, and the thread ends when
// none is pending. A pass keeps the newest
// `max_backups` backups (a backup and its ".gz" twin count as one), deletes
// those older than `max_age` (by the time in the name), and gzips the rest
// into "<backup>.gz", deleting the uncompressed file.
#ifndef MODULE_LOGGER_ROTATE_H_
#define MODULE_LOGGER_ROTATE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "module/logger/logger.h"

namespace logger {

class RotatingFile {
 public:
  // `rotation.max_bytes` <= 0 means the default 64 MiB; `max_backups` <= 0
  // keeps every backup and a zero `max_age` keeps backups of any age.
  RotatingFile(std::string path, Rotation rotation, Clock clock);
  // Runs a running or pending housekeeping pass to its end, then closes the
  // file.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` whole (rotating first if needed). Returns the error's
  // text on failure, nothing on success. Safe for concurrent use.
  std::optional<std::string> Write(std::string_view data);

  // Forces what was written to storage.
  void Sync();

  // Blocks until housekeeping has neither a pending nor a running pass.
  // For tests; returns at once before the first write.
  void Settle();

  const std::string& path() const { return path_; }

 private:
  std::optional<std::string> OpenExistingOrNew(int64_t write_len);
  std::optional<std::string> OpenNew();
  std::optional<std::string> Rotate();
  void CloseFile();

  void Wake();
  void HousekeepingLoop();
  void HousekeepOnce();

  const std::string path_;
  const std::string dir_;
  const std::string prefix_;  // file name without extension, plus "-"
  const std::string ext_;     // extension of the file name, e.g. ".log"
  const int64_t max_bytes_;
  const int max_backups_;
  const std::chrono::hours max_age_;
  const Clock clock_;

  std::mutex mu_;  // the file, its size
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex hk_mu_;  // housekeeping state
  std::condition_variable hk_idle_;
  bool hk_running_ = false;  // a thread runs passes
  bool hk_pending_ = false;
  bool hk_stop_ = false;
  std::thread hk_thread_;
};

// The backup name of the log file at `path` for a rotation at `when`: the
// file name's stem, "-", the UTC time as 2006-01-02T15-04-05.000, then the
// extension, in the same folder.
std::string BackupName(std::string_view path, std::chrono::system_clock::time_point when);

// The time in a backup's file name (without folder), given the log file's
// stem-plus-hyphen `prefix` and the extension `ext` ("client-", ".log");
// nothing when the name is not such a backup. Names ending in `ext` + ".gz"
// are backups too.
std::optional<std::chrono::system_clock::time_point> TimeFromBackupName(
    std::string_view name, std::string_view prefix, std::string_view ext);

}  // namespace logger

#endif  // MODULE_LOGGER_ROTATE_H_
