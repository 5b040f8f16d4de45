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

namespace account {
namespace {

std::string MakeFolder() {
  std::string pattern = ::testing::TempDir() + "account_read_XXXXXX";
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

// Runs `Read` in `folder`; it is expected to end the process with status 1
// and a fatal entry whose message is `msg`, without fields.
void ExpectFatal(const std::string& folder, const std::string& msg) {
  const std::string log_path = folder + "/client.log";
  EXPECT_EXIT(
      {
        if (chdir(folder.c_str()) != 0) std::_Exit(2);
        logger::Logger log(log_path, true, true);
        Read(log);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  testing_support::ExpectOnlyFatalEntry(log_path, msg);
}

TEST(AccountRead, FailuresAreFatal) {
  ExpectFatal(MakeFolder(), "open cookies.json: No such file or directory");

  const std::string unreadable = MakeFolder();
  ASSERT_EQ(mkdir((unreadable + "/cookies.json").c_str(), 0755), 0);
  ExpectFatal(unreadable, "read cookies.json: Is a directory");

  for (const std::string text : {R"([{"cookies": {"DedeUserID": 123}}])", "[{", "{}"}) {
    const std::string folder = MakeFolder();
    std::ofstream(folder + "/cookies.json") << text;
    ExpectFatal(folder, std::string(ParseAccounts(text, nullptr).status().message()));
  }
}

TEST(AccountRead, SkipsNullElementsWithAWarning) {
  const std::string folder = MakeFolder();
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
