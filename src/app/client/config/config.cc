// `Read`: the settings of the process, every failure fatal.
#include "app/client/config/config.h"

#include <iostream>
#include <string>

namespace config {
namespace {

constexpr char kFileName[] = "client.yaml";

}  // namespace

Config Read(logger::Logger& log) {
  absl::StatusOr<Config> conf = Load(kFileName, std::cin, std::cout);
  if (!conf.ok()) log.Fatal(std::string(conf.status().message()));
  return *std::move(conf);
}

}  // namespace config
