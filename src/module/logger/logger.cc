/*
 * Writes log entries as one JSON object per line to a rotating file and, unless silenced, to
 * standard output. Each Logger method hands its level to Impl::Log, which builds the whole line
 * first and then writes it under the process-wide output_mu, so lines from every logger and the
 * pair-mismatch warning never interleave. Data turns alternating key and value arguments into
 * Fields, with keys rendered by Arg::Text. A Fatal entry syncs the file and ends the process with
 * status 1 while still holding the lock.
 */
#include "module/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>

#include <nlohmann/json.hpp>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "module/logger/rotate.h"

namespace logger {

// Any other duration comes out in abseil's form, e.g. 1500 milliseconds gives "1.5s".
std::string DurationText(std::chrono::nanoseconds duration) {
  // abseil writes a zero duration as a bare "0".
  if (duration == std::chrono::nanoseconds::zero()) return "0s";
  return absl::FormatDuration(absl::FromChrono(duration));
}
namespace {

using std::chrono::system_clock;

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
  }
  // Reached only for a value outside the enum's five levels.
  return "INFO";
}

// One lock for every line that goes out, so that entries (file, then
// standard output) and the warning of `Data` never interleave. Constant
// initialised, so that logging before main and during static destruction
// stays safe.
ABSL_CONST_INIT absl::Mutex output_mu(absl::kConstInit);

// Writes all of `data` to `fd`; returns the error number, 0 on success.
int WriteAll(int fd, std::string_view data) {
  // Loops because write may take only part of the data; an interrupted call is retried, and any
  // other failure returns at once with part already written.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// ISO 8601 local time with milliseconds and the zone offset, "Z" for zero:
// 2006-01-02T15:04:05.000+0800.
std::string FormatTime(system_clock::time_point when) {
  using namespace std::chrono;
  // Milliseconds are floored, then whole seconds; their difference is the .SSS part, e.g. 5.7896 s
  // past the minute gives 05.789.
  auto ms = floor<milliseconds>(when);
  auto secs = floor<seconds>(ms);
  std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - secs).count()));
  std::string out(buf, static_cast<size_t>(n));
  // tm_gmtoff is seconds east of UTC: 19800 gives +0530 (19800/3600 = 5, 1800/60 = 30), -3600
  // gives -0100.
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    long abs = offset < 0 ? -offset : offset;
    n = std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, abs / 3600, abs % 3600 / 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// "folder/file.cc:line": the source file's last folder and name.
std::string Caller(const std::source_location& where) {
  std::string_view file = where.file_name();
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t before = file.rfind('/', last - 1);
    if (before != std::string_view::npos) file.remove_prefix(before + 1);
  }
  std::string out(file);
  out += ':';
  out += std::to_string(where.line());
  return out;
}

void AppendString(std::string& out, std::string_view text) {
  // Quotes and escapes the text as a JSON string; non-ASCII text stays as is, and invalid UTF-8 is
  // replaced instead of throwing.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity, so these go out as quoted strings.
          if (std::isnan(v)) {
            out += "\"NaN\"";
          } else if (std::isinf(v)) {
            out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
          } else {
            out += nlohmann::json(v).dump();
          }
        } else {
          out += std::to_string(v);
        }
      },
      value);
}

// The shortest text that reads back as `v`, in the manner of Go's %v:
// exponent form below 1e-4 and from 1e6 on, plain decimals between.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form gives the shortest digits and the exponent: 1234567.0 gives 1.234567e+06,
  // exponent 6, so it is kept; 0.001 gives exponent -3 and is redone in fixed form as "0.001".
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = text.find('e');
  int exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exp);
    if (negative) exp = -exp;
  }
  if (v != 0 && (exp < -4 || exp >= 6)) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

// An empty or odd-length list writes one warn line to standard output only and returns no fields;
// e.g. {"a", 1, "b"} gives "Keyvalues must appear in pairs: [a 1 b]".
Fields Pair(std::span<const Arg> list) {
  if (list.empty() || list.size() % 2 != 0) {
    std::string msg = "Keyvalues must appear in pairs: [";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) msg += ' ';
      msg += list[i].Text();
    }
    msg += ']';
    std::string line = "{\"level\":\"warn\",\"msg\":";
    AppendString(line, msg);
    line += "}\n";
    absl::MutexLock lock(&output_mu);
    WriteAll(STDOUT_FILENO, line);
    return {};
  }
  Fields fields;
  fields.reserve(list.size() / 2);
  for (size_t i = 0; i < list.size(); i += 2) {
    // Keys go through Text, so a non-string key such as 3 becomes "3".
    fields.push_back(Field{list[i].Text(), list[i + 1].value()});
  }
  return fields;
}

}  // namespace

// Plain text for keys and the pair warning: strings unquoted, doubles by FloatText, integers in
// decimal.
std::string Arg::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return FloatText(v);
        } else {
          return std::to_string(v);
        }
      },
      value_);
}

Fields Data(std::initializer_list<Arg> list) { return Pair(std::span<const Arg>(list.begin(), list.size())); }

Fields Data(const std::vector<Arg>& list) { return Pair(std::span<const Arg>(list)); }

class Logger::Impl {
 public:
  // A null clock falls back to the system clock; file_ is given clock_, which is why clock_ is
  // declared before file_ and so set first.
  Impl(std::string path, bool silence, bool caller, Rotation rotation, Clock clock, concurrency::Spawner* spawner)
      : clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })),
        file_(std::move(path), rotation, clock_, spawner),
        silence_(silence),
        caller_(caller) {}

  void Log(Level level, std::string_view msg, const Fields& fields, const std::source_location& where) {
    std::string ts = FormatTime(clock_());
    std::string line;
    // Only a size guess: about 96 bytes of fixed fields plus 24 a field.
    line.reserve(96 + msg.size() + fields.size() * 24);
    line += "{\"level\":\"";
    line += LevelName(level);
    line += "\",\"ts\":\"";
    line += ts;
    line += '"';
    if (caller_) {
      line += ",\"caller\":";
      AppendString(line, Caller(where));
    }
    line += ",\"msg\":";
    AppendString(line, msg);
    // Fields follow msg in the order given; a repeated key is written twice.
    for (const Field& field : fields) {
      line += ',';
      AppendString(line, field.key);
      line += ':';
      AppendValue(line, field.value);
    }
    line += "}\n";

    {
      absl::MutexLock lock(&output_mu);
      Emit(line, ts);
      if (level == Level::kFatal) {
        // _Exit runs no destructors and flushes nothing, so the file is synced first.
        file_.Sync();
        // Other threads may be running and static destructors must not run;
        // the lock stays held so that no later entry starts.
        std::_Exit(1);
      }
    }
    // Housekeeping that could not get a thread of its own runs here, outside
    // the output lock, so that other entries go on meanwhile.
    file_.HousekeepIfRefused();
  }

 private:
  // Writes the line to the file and, unless silenced, to standard output; a
  // failed write is reported on standard error.
  void Emit(const std::string& line, const std::string& ts) ABSL_EXCLUSIVE_LOCKS_REQUIRED(output_mu) {
    // Both outputs are tried even when the file write fails; their errors are joined with "; "
    // into one standard error line stamped with the entry's time.
    std::string errors;
    if (auto err = file_.Write(line)) errors = *err;
    if (!silence_) {
      if (int err = WriteAll(STDOUT_FILENO, line)) {
        if (!errors.empty()) errors += "; ";
        errors += "write /dev/stdout: ";
        errors += std::strerror(err);
      }
    }
    if (!errors.empty()) WriteAll(STDERR_FILENO, ts + " write error: " + errors + "\n");
  }

  Clock clock_;
  RotatingFile file_;
  bool silence_;
  bool caller_;
};

Logger::Logger(std::string path, bool silence, bool caller, Rotation rotation)
    : Logger(std::move(path), silence, caller, rotation, Clock()) {}

Logger::Logger(std::string path, bool silence, bool caller, Rotation rotation, Clock clock,
               concurrency::Spawner* spawner)
    : impl_(std::make_unique<Impl>(std::move(path), silence, caller, rotation, std::move(clock), spawner)) {}

Logger::~Logger() = default;

void Logger::Debug(std::string_view msg, const Fields& fields, std::source_location where) {
  impl_->Log(Level::kDebug, msg, fields, where);
}

void Logger::Info(std::string_view msg, const Fields& fields, std::source_location where) {
  impl_->Log(Level::kInfo, msg, fields, where);
}

void Logger::Warn(std::string_view msg, const Fields& fields, std::source_location where) {
  impl_->Log(Level::kWarn, msg, fields, where);
}

void Logger::Error(std::string_view msg, const Fields& fields, std::source_location where) {
  impl_->Log(Level::kError, msg, fields, where);
}

void Logger::Fatal(std::string_view msg, const Fields& fields, std::source_location where) {
  impl_->Log(Level::kFatal, msg, fields, where);
  // Log has already ended the process for kFatal; this keeps Fatal from ever returning.
  std::_Exit(1);  // not reached
}

std::unique_ptr<Logger> New(std::string_view file_name, bool silence, bool caller) {
  // With a null buffer getcwd allocates one of the needed size, which is freed below.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) {
    std::string msg = std::string("getwd: ") + std::strerror(errno) + "\n";
    WriteAll(STDERR_FILENO, msg);
    std::_Exit(1);
  }
  // Example: run in /srv with file name "app.log", entries go to "/srv/log/app.log".
  std::string path = std::string(cwd) + "/log/" + std::string(file_name);
  std::free(cwd);
  return std::make_unique<Logger>(std::move(path), silence, caller);
}

}  // namespace logger
