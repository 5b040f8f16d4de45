// `Read`: the pool of the process, every failure fatal.
#include <cstdint>
#include <memory>
#include <string>

#include "app/client/account/account.h"

namespace account {
namespace {

constexpr char kFileName[] = "cookies.json";
constexpr char kSkippedNull[] = "跳过空账号";

}  // namespace

std::unique_ptr<Account> Read(logger::Logger& log) {
  absl::StatusOr<std::vector<config::Account>> records = ReadAccounts(kFileName, [&log](int64_t index) {
    log.Warn(kSkippedNull, logger::Data({"index", index}));
  });
  if (!records.ok()) log.Fatal(std::string(records.status().message()));
  return std::make_unique<Account>(*std::move(records), &log);
}

}  // namespace account
