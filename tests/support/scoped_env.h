// An environment variable set (or unset) for the life of the object and put
// back as it was afterwards, whatever the test's outcome. The C library is
// told at both ends (tzset), so that a change of TZ or TZDIR reaches its
// local time.
//
// A setenv races with every getenv of a running thread: set the variable
// while the test's own threads that read it are not running yet.
#ifndef TESTS_SUPPORT_SCOPED_ENV_H_
#define TESTS_SUPPORT_SCOPED_ENV_H_

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace testing_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
    tzset();
  }

  const std::string name_;
  std::optional<std::string> old_;
};

// TZ for the life of the object; nothing unsets it.
class ScopedTz : public ScopedEnv {
 public:
  explicit ScopedTz(const std::optional<std::string>& tz) : ScopedEnv("TZ", tz) {}
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_SCOPED_ENV_H_
