// The worker's settings, read once at start-up from "client.yaml" in the
// working folder, and the account records of "cookies.json".
//
// When "client.yaml" is missing, `Read` asks four questions on the console
// and writes the file first. Every failure is fatal (status 1).
#ifndef APP_CLIENT_CONFIG_CONFIG_H_
#define APP_CLIENT_CONFIG_CONFIG_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "module/logger/logger.h"

namespace config {

struct Server {
  std::string Addr;
  int64_t Port = 0;
  std::string Token;

  friend bool operator==(const Server&, const Server&) = default;
};

// Base-URL overrides.
struct Proxy {
  std::string Api;
  std::string App;
  std::string Grpc;

  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// How many tasks of each kind the worker announces it will take.
struct Threads {
  int64_t NewRank = 0;
  int64_t OldRank = 0;
  int64_t GrabList = 0;
  int64_t RegularTask = 0;
  int64_t DynamicReply = 0;
  int64_t SmallActivity = 0;
  int64_t BigActivity = 0;
  int64_t CollectionHolderRank = 0;
  int64_t CollectionOwner = 0;
  int64_t DanMu = 0;
  int64_t SpaceDynamic = 0;

  friend bool operator==(const Threads&, const Threads&) = default;
};

struct Config {
  double Version = 0;
  std::string Name;
  config::Server Server;
  config::Proxy Proxy;
  config::Threads Threads;

  friend bool operator==(const Config&, const Config&) = default;
};

// The six web cookies of one account.
struct Cookies {
  std::string SESSDATA;
  std::string BiliJct;
  std::string DedeUserID;
  std::string DedeUserIDCkMd5;
  std::string Sid;
  std::string Buvid;

  friend bool operator==(const Cookies&, const Cookies&) = default;
};

// One account record of "cookies.json".
struct Account {
  std::string Uname;
  std::string AccessKey;
  std::string RefreshToken;
  std::string DeviceId;
  config::Cookies Cookies;

  friend bool operator==(const Account&, const Account&) = default;
};

// Reads "client.yaml" from the working folder, generating it from the console
// answers first when it does not exist. `log` is used for fatal entries only.
Config Read(logger::Logger& log);

// The steps of `Read`, each returning its failure instead of ending the
// process. `Read` calls `Load("client.yaml", std::cin, std::cout)`.

// Reads the settings file at `path`. When the file does not exist, the four
// questions are asked on `out` and answered on `in`, and the file is written
// from the answers first. Any other failure to look the file up is ignored
// and left to the read that follows.
absl::StatusOr<Config> Load(const std::string& path, std::istream& in, std::ostream& out);

// Asks the four questions and writes a new settings file at `path` holding
// only the answers. The file is created (or truncated) with mode 0600, as it
// holds the server token.
absl::Status configGenerate(const std::string& path, std::istream& in, std::ostream& out);

// Asks the four questions, each prompt written to `out` without a line break,
// each answer the next whitespace-delimited word of `in`. The port answer must
// be an integer. The result holds only the four answers.
absl::StatusOr<Config> AskConsole(std::istream& in, std::ostream& out);

// The YAML text of `conf`: block style, four-space indentation, every key in
// declaration order, strings quoted when they would otherwise read back as
// another type.
absl::StatusOr<std::string> SerializeConfig(const Config& conf);

// Parses settings text. Unknown keys are ignored and missing or null keys
// leave their fields at zero; a value of the wrong type is an error, and so
// is a key written twice in one mapping (quoted or not), at any level.
absl::StatusOr<Config> ParseConfig(std::string_view yaml);

// The whole content of the file at `path`; the error names the path and the
// system's reason. Used for both settings files.
absl::StatusOr<std::string> ReadWholeFile(const std::string& path);

}  // namespace config

#endif  // APP_CLIENT_CONFIG_CONFIG_H_
