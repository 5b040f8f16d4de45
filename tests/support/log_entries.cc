#include "support/log_entries.h"

#include <fstream>

#include <gtest/gtest.h>

namespace testing_support {

std::vector<nlohmann::json> ReadLogEntries(const std::string& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> entries;
  for (std::string line; std::getline(in, line) && entries.size() < 10000;) {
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

}  // namespace testing_support
