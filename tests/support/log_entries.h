// Reading the worker's JSON log lines back in tests.
#ifndef TESTS_SUPPORT_LOG_ENTRIES_H_
#define TESTS_SUPPORT_LOG_ENTRIES_H_

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// The entries of the log file at `path`, one per line (at most 10,000),
// leaving out a last line that is still being written.
std::vector<nlohmann::json> ReadLogEntries(const std::string& path);

// Expects the file to hold exactly one entry: level "FATAL", message `msg`,
// and no fields.
void ExpectOnlyFatalEntry(const std::string& path, const std::string& msg);

// Runs `run` in a child process, in `folder` and with `input` on standard
// input, and expects it to end with status 1 after writing only the fatal
// entry `msg` to the log at `log_path` (ExpectOnlyFatalEntry).
void ExpectFatal(const std::string& folder, const std::string& input, const std::function<void()>& run,
                 const std::string& log_path, const std::string& msg);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_LOG_ENTRIES_H_
