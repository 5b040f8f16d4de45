// The worker's settings, read once at start-up from "client.yaml" in the
// working folder, and the account records of "cookies.json".
//
// When "client.yaml" is missing, `Read` asks four questions on the console
// and writes the file first. Every failure is fatal (status 1).
#ifndef APP_CLIENT_CONFIG_CONFIG_H_
#define APP_CLIENT_CONFIG_CONFIG_H_

#include <cstdint>
#include <string>

#include "module/logger/logger.h"

namespace config {

struct Server {
  std::string Addr;
  int64_t Port = 0;
  std::string Token;
};

// Base-URL overrides.
struct Proxy {
  std::string Api;
  std::string App;
  std::string Grpc;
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
};

struct Config {
  double Version = 0;
  std::string Name;
  config::Server Server;
  config::Proxy Proxy;
  config::Threads Threads;
};

// The six web cookies of one account.
struct Cookies {
  std::string SESSDATA;
  std::string BiliJct;
  std::string DedeUserID;
  std::string DedeUserIDCkMd5;
  std::string Sid;
  std::string Buvid;
};

// One account record of "cookies.json".
struct Account {
  std::string Uname;
  std::string AccessKey;
  std::string RefreshToken;
  std::string DeviceId;
  config::Cookies Cookies;
};

// Reads "client.yaml" from the working folder, generating it from the console
// answers first when it does not exist. `log` is used for fatal entries only.
Config Read(logger::Logger& log);

}  // namespace config

#endif  // APP_CLIENT_CONFIG_CONFIG_H_
