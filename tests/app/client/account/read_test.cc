// `Read` as start-up calls it: "cookies.json" in the working folder, with
// every failure ending the process through the logger.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/client/account/account.h"
#include "module/logger/logger.h"
#include "support/log_entries.h"
#include "support/process.h"

namespace account {
namespace {

// Runs `Read` in `folder`; it is expected to end the process with status 1
// and a fatal entry whose message is `msg`, without fields.
void ExpectFatal(const std::string& folder, const std::string& msg) {
  const std::string log_path = folder + "/client.log";
  testing_support::ExpectFatal(
      folder, "",
      [&] {
        logger::Logger log(log_path, true, true);
        Read(log);
      },
      log_path, msg);
}

TEST(AccountRead, FailuresAreFatal) {
  ExpectFatal(testing_support::TempDir().path(), "open cookies.json: No such file or directory");

  testing_support::TempDir unreadable_dir;
  const std::string unreadable = unreadable_dir.path();
  ASSERT_EQ(mkdir((unreadable + "/cookies.json").c_str(), 0755), 0);
  ExpectFatal(unreadable, "read cookies.json: Is a directory");

  for (const std::string text : {R"([{"cookies": {"DedeUserID": 123}}])", "[{", "{}"}) {
    testing_support::TempDir dir;
    const std::string folder = dir.path();
    std::ofstream(folder + "/cookies.json") << text;
    ExpectFatal(folder, std::string(ParseAccounts(text, nullptr).status().message()));
  }
}

TEST(AccountRead, SkipsNullElementsWithAWarning) {
  testing_support::TempDir dir;
  const std::string folder = dir.path();
  std::ofstream(folder + "/cookies.json") << R"([null, {"cookies": {"DedeUserID": "7"}}])";
  char* previous = getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  std::unique_ptr<Account> pool;
  {
    logger::Logger log(folder + "/client.log", true, true);
    pool = Read(log);
  }
  EXPECT_EQ(chdir(previous), 0);
  free(previous);

  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(pool->Find("7").has_value());
  std::vector<nlohmann::json> lines = testing_support::ReadLogEntries(folder + "/client.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["msg"], "跳过空账号");
  EXPECT_EQ(lines[0]["index"], 0);
}

}  // namespace
}  // namespace account
