// The worker's levelled, structured logger.
//
// Every entry is one JSON line, written to a size-rotated file below the
// working folder ("log/client.log") and to standard output. Entries carry
// "level", "ts", "caller", "msg" and then their fields in order. `Data` turns
// an alternating list of keys and values into fields. Shared by every task of
// the process; safe for concurrent use.
#ifndef MODULE_LOGGER_LOGGER_H_
#define MODULE_LOGGER_LOGGER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace concurrency {
class Spawner;
}  // namespace concurrency

namespace logger {

// A field's value with its JSON type: text, integer, fraction or flag.
// Values that have a text form of their own (durations, connection states)
// are passed as that text.
using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;

struct Field {
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

// One element of the list that `Data` takes.
class Arg {
 public:
  Arg(const char* text) : value_(std::string(text)) {}
  Arg(std::string text) : value_(std::move(text)) {}
  Arg(std::string_view text) : value_(std::string(text)) {}
  Arg(bool flag) : value_(flag) {}
  Arg(double number) : value_(number) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Arg(T number) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(number);
    } else {
      value_ = static_cast<uint64_t>(number);
    }
  }

  const Value& value() const { return value_; }
  // The plain text form: text as it is, numbers in decimal, flags as
  // "true"/"false".
  std::string Text() const;

 private:
  Value value_;
};

// The text form of a duration in log fields, always with a unit suffix:
// "1.5s", "150ms", "0s".
std::string DurationText(std::chrono::nanoseconds duration);

// Pairs the list into fields, keys by their text form. An empty or odd list
// prints the warning line "Keyvalues must appear in pairs: [...]" on standard
// output and gives no fields.
Fields Data(std::initializer_list<Arg> list);
Fields Data(const std::vector<Arg>& list);

// The size limit of the log file unless one is given: 64 MiB.
inline constexpr int64_t kDefaultMaxBytes = 64LL * 1024 * 1024;

// Size limits of the rotating file; tests use small ones.
struct Rotation {
  int64_t max_bytes = kDefaultMaxBytes;
  int max_backups = 16;
  std::chrono::hours max_age = std::chrono::hours(24 * 30);
};

// The source of "now": entry times, backup names and the age limit of
// backups. The worker uses the system clock; tests inject a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // Writes to the file at `path` (rotated by `rotation`) and, unless
  // `silence`, to standard output; records the caller when `caller`.
  Logger(std::string path, bool silence, bool caller, Rotation rotation = {});
  // The same with an injected clock, and the threads of the file's
  // housekeeping started by `spawner` (null: a spawner of the logger's own),
  // which must remain live while the logger is.
  Logger(std::string path, bool silence, bool caller, Rotation rotation, Clock clock,
         concurrency::Spawner* spawner = nullptr);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Debug(std::string_view msg, const Fields& fields = {},
             std::source_location where = std::source_location::current());
  void Info(std::string_view msg, const Fields& fields = {},
            std::source_location where = std::source_location::current());
  void Warn(std::string_view msg, const Fields& fields = {},
            std::source_location where = std::source_location::current());
  void Error(std::string_view msg, const Fields& fields = {},
             std::source_location where = std::source_location::current());
  // Writes the entry everywhere, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, const Fields& fields = {},
                          std::source_location where = std::source_location::current());

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The worker's logger: the file "<working folder>/log/<file_name>". When the
// working folder cannot be determined, the process ends at once with the
// error on standard error.
std::unique_ptr<Logger> New(std::string_view file_name, bool silence, bool caller);

}  // namespace logger

#endif  // MODULE_LOGGER_LOGGER_H_
