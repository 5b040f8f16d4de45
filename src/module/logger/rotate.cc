/*
 * Writes the log to one file that is renamed to a timestamped backup before a write would pass the
 * size limit, and tidies those backups on a housekeeping thread. Write takes the mutex, opens the
 * file lazily through OpenExistingOrNew, rotates through Rotate and OpenNew, and appends with
 * WriteAll; each open and each rotation wake the housekeeping. HousekeepOnce lists the folder,
 * recognizes backups with ParseBackupName, deletes surplus and aged ones, and gzips the rest with
 * CompressFile. BackupTime writes the stamp that ParseBackupTime reads back, so the two formats
 * must stay in step.
 */
#include "module/logger/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace logger {
namespace {

using std::chrono::system_clock;

constexpr char kHousekeepingThreadName[] = "log housekeep";
constexpr std::string_view kCompressSuffix = ".gz";
// Folder and file permissions for what OpenNew creates; a file that replaces an existing one takes
// that file's permission bits instead.
constexpr mode_t kFolderMode = 0744;
constexpr mode_t kFileMode = 0644;

std::string ErrnoText(int err) { return std::strerror(err); }

// The folder part of a path: "log/client.log" gives "log", a bare name gives ".", and a name
// directly under the root gives "/".
std::string_view DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view BaseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of a file name: from its last dot on, or empty.
std::string_view ExtOf(std::string_view base) {
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// The stem of the file name plus the hyphen that BackupName puts before the time: "log/client.log"
// has extension ".log", so 10 - 4 characters remain and the result is "client-".
std::string PrefixOf(std::string_view path) {
  std::string_view base = BaseOf(path);
  std::string_view ext = ExtOf(base);
  return std::string(base.substr(0, base.size() - ext.size())) + "-";
}

// Two zero-padded decimal digits, e.g. 7 gives "07"; callers pass values below 100.
void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// 2006-01-02T15-04-05.000 in UTC.
std::string BackupTime(system_clock::time_point when) {
  using namespace std::chrono;
  // Flooring to milliseconds first makes the day and the time of day agree, and times before the
  // epoch fall into the earlier day instead of rounding toward zero.
  auto ms = floor<milliseconds>(when);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms - day};
  std::string out;
  int y = static_cast<int>(ymd.year());
  char year[16];
  // %04d pads the year to four digits, so the stamp keeps the fixed length of 23 that
  // ParseBackupTime demands.
  std::snprintf(year, sizeof year, "%04d", y);
  out += year;
  out.push_back('-');
  Append2(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  Append2(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  Append2(out, static_cast<unsigned>(hms.hours().count()));
  out.push_back('-');
  Append2(out, static_cast<unsigned>(hms.minutes().count()));
  out.push_back('-');
  Append2(out, static_cast<unsigned>(hms.seconds().count()));
  out.push_back('.');
  // Milliseconds take three digits, the hundreds digit and then the last two: 45 gives '0' and
  // "45", so "045".
  unsigned milli = static_cast<unsigned>(hms.subseconds().count());
  out.push_back(static_cast<char>('0' + milli / 100));
  Append2(out, milli % 100);
  return out;
}

// Reads exactly `n` decimal digits at `pos`; false, with `value` untouched, when the text is too
// short or any character is not a digit.
bool Digits(std::string_view text, size_t pos, size_t n, int* value) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

// Parses exactly "2006-01-02T15-04-05.000" as a UTC time.
std::optional<system_clock::time_point> ParseBackupTime(std::string_view text) {
  using namespace std::chrono;
  // Any other length cannot be a stamp, which also keeps every index checked below inside the
  // text.
  if (text.size() != 23) return std::nullopt;
  int y, mo, d, h, mi, s, ms;
  if (!Digits(text, 0, 4, &y) || text[4] != '-' || !Digits(text, 5, 2, &mo) || text[7] != '-' ||
      !Digits(text, 8, 2, &d) || text[10] != 'T' || !Digits(text, 11, 2, &h) || text[13] != '-' ||
      !Digits(text, 14, 2, &mi) || text[16] != '-' || !Digits(text, 17, 2, &s) || text[19] != '.' ||
      !Digits(text, 20, 3, &ms)) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses impossible dates such as month 13 or February 30; the clock fields are checked by
  // hand, so second 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) +
                                                 milliseconds(ms));
}

// Creates `dir` and its missing parents.
std::optional<std::string> MakeDirs(const std::string& dir) {
  // Returns the error's text, or nothing when the folder exists or was made.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return "mkdir " + dir + ": not a directory";
  }
  std::string_view parent = DirOf(dir);
  // Parents are made first, top-down; the recursion stops at "." and "/", and when DirOf hands
  // back the path unchanged.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto err = MakeDirs(std::string(parent))) return err;
  }
  // EEXIST counts as success, since another process may have made the folder between the stat and
  // the mkdir.
  if (::mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    return "mkdir " + dir + ": " + ErrnoText(errno);
  }
  return std::nullopt;
}

// Writes all of `data` to `fd`; returns the number of bytes written and sets
// `err` on failure.
int64_t WriteAll(int fd, std::string_view data, int* err) {
  int64_t done = 0;
  *err = 0;
  // write may take fewer bytes than asked, so it loops; EINTR retries, and any other error stops
  // with the count so far, which Write uses to cut the partial line back out.
  while (done < static_cast<int64_t>(data.size())) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      break;
    }
    done += n;
  }
  return done;
}

// Compresses `src` into `dst` with gzip, then removes `src`. On failure
// `dst` is removed and `src` kept.
bool CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  // The copy asks for the source's permission bits, so a backup and its .gz are readable by the
  // same users.
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // From here `out` belongs to the gzip stream and is closed by gzclose; only when gzdopen itself
  // fails is it closed by hand.
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    // gzwrite returns the number of bytes it took; anything short of `n` ends the copy as a
    // failure.
    if (::gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  // gzclose flushes the last compressed data, so its failure also means an incomplete .gz.
  if (::gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  // The source goes only once a complete .gz exists; the result is true only when that removal
  // succeeds as well.
  return ::unlink(src.c_str()) == 0;
}

// The time in the backup name `name`, with `compressed` telling whether it is
// the ".gz" form.
std::optional<system_clock::time_point> ParseBackupName(std::string_view name, std::string_view prefix,
                                                        std::string_view ext, bool* compressed) {
  // The size check comes first so that neither substr below reaches outside the name.
  auto parse = [&](std::string_view suffix) -> std::optional<system_clock::time_point> {
    if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    if (name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
    return ParseBackupTime(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  };
  *compressed = false;
  // The plain extension is tried first and the ".gz" form second: for
  // "client-2006-01-02T15-04-05.000.log.gz" with "client-" and ".log" the first try fails on the
  // suffix and the second parses the 23 characters between.
  if (auto t = parse(ext)) return t;
  *compressed = true;
  return parse(std::string(ext) + std::string(kCompressSuffix));
}

}  // namespace

// Only the extension of the last path component moves behind the stamp, so the backup stays in the
// same folder; a name without a dot gets the stamp at its end.
std::string BackupName(std::string_view path, system_clock::time_point when) {
  std::string_view base = BaseOf(path);
  std::string_view ext = ExtOf(base);
  std::string name(path.substr(0, path.size() - ext.size()));
  name += '-';
  name += BackupTime(when);
  name += ext;
  return name;
}

std::optional<system_clock::time_point> TimeFromBackupName(std::string_view name, std::string_view prefix,
                                                           std::string_view ext) {
  bool compressed;
  return ParseBackupName(name, prefix, ext, &compressed);
}

// path_ is declared, and so initialized, before dir_, prefix_ and ext_, which are derived from it;
// own_spawner_ is built before housekeeping_, which may use it.
RotatingFile::RotatingFile(std::string path, Rotation rotation, Clock clock, concurrency::Spawner* spawner)
    : path_(std::move(path)),
      dir_(DirOf(path_)),
      prefix_(PrefixOf(path_)),
      ext_(ExtOf(BaseOf(path_))),
      max_bytes_(rotation.max_bytes > 0 ? rotation.max_bytes : kDefaultMaxBytes),
      max_backups_(rotation.max_backups),
      max_age_(rotation.max_age),
      clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })),
      housekeeping_(spawner != nullptr ? *spawner : own_spawner_, kHousekeepingThreadName,
                    [this] { HousekeepOnce(); }) {}

// Stopping the housekeeping first means no pass still reads the members that are about to be
// destroyed.
RotatingFile::~RotatingFile() {
  housekeeping_.Stop();
  // A pass whose thread was refused runs here.
  housekeeping_.RunIfRefused();
  absl::MutexLock lock(&mu_);
  CloseFile();
}

// Order: refuse a line longer than the whole limit, open lazily, rotate when the line would not
// fit, then append. With max_bytes_ 100, size_ 90 and a 20-byte line, 110 > 100 rotates and the
// line starts the new file; a 101-byte line is refused without touching the file.
std::optional<std::string> RotatingFile::Write(std::string_view data) {
  absl::MutexLock lock(&mu_);
  int64_t len = static_cast<int64_t>(data.size());
  if (len > max_bytes_) {
    return "write length " + std::to_string(len) + " exceeds maximum file size " + std::to_string(max_bytes_);
  }
  if (fd_ < 0) {
    if (auto err = OpenExistingOrNew(len)) return err;
  }
  if (size_ + len > max_bytes_) {
    if (auto err = Rotate()) return err;
  }
  int err = 0;
  int64_t written = WriteAll(fd_, data, &err);
  if (err == 0) {
    size_ += written;
    return std::nullopt;
  }
  std::string text = "write " + path_ + ": " + ErrnoText(err);
  // A line cut short (the disk filled) is taken back out, so that the next
  // one starts a line of its own; the file is open for appending, so that
  // next write lands at the new end.
  if (written > 0 && ::ftruncate(fd_, size_) != 0) {
    int truncate_err = errno;
    text += "; truncate " + path_ + ": " + ErrnoText(truncate_err);
    // When the cut fails the bytes stay in the file, so size_ counts them to keep the limit check
    // true to the file's length.
    size_ += written;
  }
  return text;
}

void RotatingFile::HousekeepIfRefused() { housekeeping_.RunIfRefused(); }

void RotatingFile::Sync() {
  absl::MutexLock lock(&mu_);
  if (fd_ >= 0) ::fsync(fd_);
}

void RotatingFile::Settle() { housekeeping_.WaitIdle(); }

// Every open wakes the housekeeping, so backups left by earlier runs are tidied. It rotates on >=
// where Write uses >: with max_bytes_ 100, an existing 80-byte file and a 20-byte line rotates at
// opening.
std::optional<std::string> RotatingFile::OpenExistingOrNew(int64_t write_len) {
  Wake();
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return "error getting log file info: stat " + path_ + ": " + ErrnoText(errno);
  }
  if (st.st_size + write_len >= max_bytes_) return Rotate();
  int fd = ::open(path_.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    // The existing file cannot be opened: set it aside and start anew.
    return OpenNew();
  }
  fd_ = fd;
  size_ = st.st_size;
  return std::nullopt;
}

// Renames any file already at path_ to its backup name before creating an empty one; a failed
// rename leaves fd_ at -1, so the next Write tries to open again.
std::optional<std::string> RotatingFile::OpenNew() {
  if (auto err = MakeDirs(dir_)) return "can't make directories for new logfile: " + *err;
  mode_t mode = kFileMode;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    std::string backup = BackupName(path_, clock_());
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return "can't rename log file: rename " + path_ + " " + backup + ": " + ErrnoText(errno);
    }
  }
  int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return "can't open new logfile: open " + path_ + ": " + ErrnoText(errno);
  fd_ = fd;
  size_ = 0;
  return std::nullopt;
}

// Closing first keeps the descriptor from following the file to its backup name, where later lines
// would land; housekeeping is woken only once the new file is open.
std::optional<std::string> RotatingFile::Rotate() {
  CloseFile();
  if (auto err = OpenNew()) return err;
  Wake();
  return std::nullopt;
}

void RotatingFile::CloseFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void RotatingFile::Wake() {
  // Refused its thread, the pass waits for a writer (HousekeepIfRefused).
  housekeeping_.Wake().IgnoreError();
}

// Runs without mu_, touching only backups by name and const members, so writers go on while it
// compresses. Names that ParseBackupName rejects, the live file among them, are skipped, and an
// entry whose type cannot be read counts as a file.
void RotatingFile::HousekeepOnce() {
  struct Backup {
    std::string name;
    system_clock::time_point when;
    bool compressed;
  };
  std::vector<Backup> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    bool compressed = false;
    auto when = ParseBackupName(name, prefix_, ext_, &compressed);
    if (!when) continue;
    files.push_back({std::move(name), *when, compressed});
  }
  // Newest first.
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.when > b.when; });

  std::vector<const Backup*> remove;
  std::vector<const Backup*> remaining;
  for (const Backup& f : files) remaining.push_back(&f);

  // A backup and its .gz twin share a stem, so the set counts distinct backups: with max_backups_
  // 2 and, newest first, a.log.gz, a.log, b.log, c.log, the stems are a.log, a.log, b.log, c.log
  // and only c.log goes.
  if (max_backups_ > 0 && static_cast<size_t>(max_backups_) < remaining.size()) {
    std::set<std::string> preserved;
    std::vector<const Backup*> kept;
    for (const Backup* f : remaining) {
      std::string stem = f->name;
      if (f->compressed) stem.resize(stem.size() - kCompressSuffix.size());
      preserved.insert(stem);
      if (preserved.size() > static_cast<size_t>(max_backups_)) {
        remove.push_back(f);
      } else {
        kept.push_back(f);
      }
    }
    remaining = std::move(kept);
  }
  // Age is judged by the time in the name against clock_, not by file times; with max_age_ 720h, a
  // backup named for 31 days ago is removed.
  if (max_age_.count() > 0) {
    auto cutoff = clock_() - max_age_;
    std::vector<const Backup*> kept;
    for (const Backup* f : remaining) {
      if (f->when < cutoff) {
        remove.push_back(f);
      } else {
        kept.push_back(f);
      }
    }
    remaining = std::move(kept);
  }
  // Failed removals are ignored; a later pass lists the file again.
  for (const Backup* f : remove) ::unlink((dir_ + "/" + f->name).c_str());
  // Only backups that survive both limits are compressed, so none is compressed just to be
  // deleted; a failed compression keeps the source, and a later pass tries it again.
  for (const Backup* f : remaining) {
    if (f->compressed) continue;
    std::string src = dir_ + "/" + f->name;
    CompressFile(src, src + std::string(kCompressSuffix));
  }
}

}  // namespace logger
