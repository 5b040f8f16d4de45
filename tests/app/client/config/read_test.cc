// `Read` as start-up calls it: in the working folder, on the console, with
// every failure ending the process through the logger.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/client/config/config.h"
#include "module/logger/logger.h"
#include "support/log_entries.h"
#include "support/process.h"

namespace config {
namespace {

// Runs `Read` in `folder` with `answers` on the console; it is expected to
// end the process with status 1 and a fatal entry whose message is `msg`.
void ExpectFatal(const std::string& folder, const std::string& answers, const std::string& msg) {
  // The log sits in the test folder so the helper can read the fatal entry from it after the
  // process has ended.
  const std::string log_path = folder + "/client.log";
  testing_support::ExpectFatal(
      folder, answers,
      [&] {
        logger::Logger log(log_path, true, true);
        Read(log);
      },
      log_path, msg);
}

// The messages are ParseConfig's own, passed to the fatal entry unchanged, with line and column.
TEST(ConfigRead, MalformedFileIsFatalWithTheParseError) {
  struct Case {
    std::string text;
    std::string msg;
  };
  for (const Case& c : std::vector<Case>{
           {"server:\n    port: abc\n", "line 2, column 11: cannot read \"abc\" as an integer for server.port"},
           {"name: w\nserver:\n    token: old\n    token: new\n",
            "line 4, column 5: duplicate key \"token\" in server, first on line 3"},
       }) {
    SCOPED_TRACE(c.text);
    testing_support::TempDir dir;
    const std::string folder = dir.path();
    // The temporary stream is flushed and closed at the end of this statement, before Read opens
    // the file.
    std::ofstream(folder + "/client.yaml") << c.text;
    ExpectFatal(folder, "w h 1 t", c.msg);
  }
}

TEST(ConfigRead, UnanswerablePromptIsFatalAndWritesNoFile) {
  testing_support::TempDir dir;
  const std::string folder = dir.path();
  // Empty console input ends at the first question. The check that follows shows that no file was
  // left behind.
  ExpectFatal(folder, "", "unexpected end of input");
  struct stat info;
  EXPECT_NE(stat((folder + "/client.yaml").c_str(), &info), 0);
  // A fresh folder holds no client.yaml, so Read asks again; the port token "port" is not an
  // integer.
  ExpectFatal(testing_support::TempDir().path(), "w h port t", "expected an integer port, got \"port\"");
}

TEST(ConfigRead, UnreadableFileIsFatalAndNotRegenerated) {
  testing_support::TempDir dir;
  const std::string folder = dir.path();
  ASSERT_EQ(mkdir((folder + "/client.yaml").c_str(), 0755), 0);
  // The message names the file by the relative name Read opens, followed by the system's error
  // text.
  ExpectFatal(folder, "w h 1 t", "read client.yaml: Is a directory");
}

TEST(ConfigRead, GeneratesTheFileInTheWorkingFolder) {
  testing_support::TempDir dir;
  const std::string folder = dir.path();
  // getcwd with a null buffer allocates one, which is freed after the folder is restored.
  char* previous = getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  std::istringstream in("w1 127.0.0.1 8080 tok");
  std::ostringstream out;
  // Swapping the buffers of cin and cout makes Read's console I/O go through the test's strings;
  // both are put back below.
  std::streambuf* cin_buf = std::cin.rdbuf(in.rdbuf());
  std::streambuf* cout_buf = std::cout.rdbuf(out.rdbuf());
  Config conf;
  {
    // The inner scope destroys the logger before the console buffers are restored.
    logger::Logger log(folder + "/client.log", true, true);
    conf = Read(log);
  }
  std::cin.rdbuf(cin_buf);
  std::cout.rdbuf(cout_buf);
  EXPECT_EQ(chdir(previous), 0);
  free(previous);

  EXPECT_EQ(conf.Name, "w1");
  EXPECT_EQ(conf.Server.Port, 8080);
  EXPECT_EQ(out.str(), "请输入客户端名称: 请输入服务端地址: 请输入服务端端口: 请输入服务端Token: ");
  struct stat info;
  ASSERT_EQ(stat((folder + "/client.yaml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

}  // namespace
}  // namespace config
