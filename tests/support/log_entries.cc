#include "support/log_entries.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

namespace testing_support {

std::vector<nlohmann::json> ReadLogEntries(const std::string& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> entries;
  for (std::string line; std::getline(in, line) && entries.size() < 10000;) {
    // A line without its line break is one still being written: a reader
    // may see part of a write that goes on at the same time.
    if (in.eof()) break;
    entries.push_back(nlohmann::json::parse(line));
  }
  return entries;
}

void ExpectOnlyFatalEntry(const std::string& path, const std::string& msg) {
  std::vector<nlohmann::json> entries = ReadLogEntries(path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["level"], "FATAL");
  EXPECT_EQ(entries[0]["msg"], msg);
  for (const auto& [key, value] : entries[0].items()) {
    EXPECT_TRUE(key == "level" || key == "ts" || key == "caller" || key == "msg") << "field " << key;
  }
}

void ExpectFatal(const std::string& folder, const std::string& input, const std::function<void()>& run,
                 const std::string& log_path, const std::string& msg) {
  EXPECT_EXIT(
      {
        std::istringstream in(input);
        std::cin.rdbuf(in.rdbuf());
        if (chdir(folder.c_str()) != 0) std::_Exit(2);
        run();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  ExpectOnlyFatalEntry(log_path, msg);
}

}  // namespace testing_support
