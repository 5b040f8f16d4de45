/*
 * Builds the call metadata and deadline that app-API calls carry for one account. AccountEntries
 * turns the account's user id, access key and buvid into sixteen entries: serialised protobuf
 * headers, each checked for UTF-8 first, and plain texts. Any entry value that call metadata
 * cannot carry fails the build. Only the trace id, made from random text and the current time,
 * differs from call to call. NewBiliContext builds everything afresh and puts the trace id
 * seventh. CallContexts::For keeps the sixteen entries per account object under a mutex, rebuilds
 * them only when one of those three inputs changes, and adds a fresh trace id and a deadline
 * kAppCallTimeout after `now` to each context.
 */
#include "app/client/task/bili/metadata.h"

#include <optional>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "proto/bilibili/metadata/device/device.pb.h"
#include "proto/bilibili/metadata/fawkes/fawkes.pb.h"
#include "proto/bilibili/metadata/locale/locale.pb.h"
#include "proto/bilibili/metadata/metadata.pb.h"
#include "proto/bilibili/metadata/network/network.pb.h"

namespace bili {
namespace {

// Keys of the context's entries, in the order of the program's table.
constexpr char kEnvKey[] = "env";
constexpr char kAppKeyKey[] = "app-key";
constexpr char kTicketKey[] = "x-bili-ticket";
constexpr char kGaiaVtokenKey[] = "x-bili-gaia-vtoken";
constexpr char kAuroraEidKey[] = "x-bili-aurora-eid";
constexpr char kMidKey[] = "x-bili-mid";
constexpr char kAuroraZoneKey[] = "x-bili-aurora-zone";
constexpr char kTraceIdKey[] = "x-bili-trace-id";
constexpr char kFawkesKey[] = "x-bili-fawkes-req-bin";
constexpr char kMetadataKey[] = "x-bili-metadata-bin";
constexpr char kAuthorizationKey[] = "authorization";
constexpr char kDeviceKey[] = "x-bili-device-bin";
constexpr char kNetworkKey[] = "x-bili-network-bin";
constexpr char kRestrictionKey[] = "x-bili-restriction-bin";
constexpr char kLocaleKey[] = "x-bili-local-bin";  // "local", not "locale"
constexpr char kExpsKey[] = "x-bili-exps-bin";
constexpr char kBuvidKey[] = "buvid";

// What the context claims about the app.
constexpr char kAppKey[] = "android64";
constexpr char kEnv[] = "prod";
constexpr char kMobiApp[] = "android";
constexpr char kDevice[] = "phone";
constexpr char kChannel[] = "master";
constexpr char kPlatform[] = "android";
constexpr int32_t kBuild = 7380300;
constexpr char kTimezone[] = "Asia/Shanghai";
constexpr char kAuthorizationPrefix[] = "identify_v1 ";

// Of these 32 random characters, genTraceID keeps the first 24 and the last two; characters 24 to
// 29 are drawn but never used.
constexpr int kTraceRandomLength = 32;

// The full name of the first text field of `message` (nested messages
// included) that is not valid UTF-8.
std::optional<std::string> FirstInvalidUtf8Field(const google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  // ListFields yields only fields that are set (non-empty, for repeated ones), so unset texts are
  // never checked; fields of type bytes are not TYPE_STRING and are skipped too.
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (!IsValidUtf8(reflection->GetRepeatedString(message, field, i))) return field->full_name();
        }
      } else if (!IsValidUtf8(reflection->GetString(message, field))) {
        return field->full_name();
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          // Depth first: the first bad text inside a nested message, in field order, ends the
          // whole search, and its name is passed up unchanged.
          if (auto bad = FirstInvalidUtf8Field(reflection->GetRepeatedMessage(message, field, i))) return bad;
        }
      } else if (auto bad = FirstInvalidUtf8Field(reflection->GetMessage(message, field))) {
        return bad;
      }
    }
  }
  return std::nullopt;
}

// The message's wire form, or the failure when one of its texts is not
// valid UTF-8 (protobuf itself would only warn, and only in debug builds).
absl::StatusOr<std::string> Serialise(const google::protobuf::Message& message) {
  // Checked before serialising, so that the error can name the offending field.
  if (std::optional<std::string> field = FirstInvalidUtf8Field(message)) {
    return absl::InvalidArgumentError(
        absl::StrFormat("cannot serialise %s: string field %s is not valid UTF-8", message.GetTypeName(), *field));
  }
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return absl::InternalError("cannot serialise " + message.GetTypeName());
  }
  return bytes;
}

// The serialised message, or an empty value after logging the failure.
std::string SerialiseOrEmpty(const google::protobuf::Message& message, logger::Logger& log) {
  absl::StatusOr<std::string> bytes = Serialise(message);
  if (!bytes.ok()) {
    log.Error(std::string(bytes.status().message()));
    // The entry still goes out, with an empty value; the call is not stopped here.
    return "";
  }
  return *std::move(bytes);
}

// One byte of the time as a signed 8-bit number in lower-case hexadecimal,
// at least two characters wide with the sign counted: 0x0f "0f", 0x9a "-66",
// 0xff "-1".
std::string SignedHex(uint8_t byte) {
  // The cast maps 0x80..0xff to -128..-1; 0x80 gives -128, written "-80", the widest form at three
  // characters.
  const int value = static_cast<int8_t>(byte);
  if (value >= 0) return absl::StrFormat("%02x", value);
  return absl::StrFormat("-%x", -value);  // one or two digits: width 2 or 3
}

}  // namespace

std::string genRandomString(int n, rng::Random& random) {
  // sizeof counts the array's closing NUL, which the minus one leaves out, so it is never drawn.
  constexpr int64_t kAlphabetSize = sizeof(kRandomAlphabet) - 1;
  std::string text;
  // A zero or negative n reserves nothing, and the loop does not run, giving an empty text.
  text.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (int i = 0; i < n; ++i) text.push_back(kRandomAlphabet[random.Uniform(kAlphabetSize)]);
  return text;
}

std::string genTraceID(std::chrono::system_clock::time_point now, rng::Random& random) {
  const std::string r = genRandomString(kTraceRandomLength, random);
  // Whole seconds since the epoch; only bits 8 to 31 are used below, and the lowest byte never.
  const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string p = r.substr(0, 24);
  // For seconds whose bytes at shifts 24, 16 and 8 are 0x65, 0x9a and 0x0f, this appends "65",
  // "-66" and "0f". With the two random characters added next, p is 24 + 7 + 2 = 33 characters
  // long, and 32 to 35 in general, depending on how many bytes are negative.
  for (int shift : {24, 16, 8}) p += SignedHex(static_cast<uint8_t>((t >> shift) & 0xff));
  p += r.substr(30, 2);
  // The second part is characters 16 to 31 of p: eight random ones, then eight taken from the time
  // digits and, when those are short, the random tail.
  return p + ":" + p.substr(16, 16) + ":0:0";
}

std::string ScrambleUserId(std::string_view user_id) {
  constexpr size_t kKeyLength = sizeof(kUserIdScrambleKey) - 1;
  std::string scrambled(user_id);
  // The key repeats every kKeyLength bytes, and XOR keeps the length, so a 5-byte user id comes
  // out as 8 base64 characters.
  for (size_t i = 0; i < scrambled.size(); ++i) scrambled[i] ^= kUserIdScrambleKey[i % kKeyLength];
  return absl::Base64Escape(scrambled);
}

std::string MetadataValueError(std::string_view key, std::string_view user_id) {
  // The user id is quoted only when it is printable ASCII, so the error text never carries the
  // byte that made the value unusable.
  const std::string account = rpc::IsPrintableAscii(user_id)
                                  ? absl::StrFormat("the account with user id \"%s\"", std::string(user_id))
                                  : std::string("an account whose user id is not printable");
  return absl::StrFormat(
      "app-API call not made: metadata \"%s\" built for %s holds a byte that call metadata cannot "
      "carry (a control character, or a byte of 0x80 or more)",
      std::string(key), account);
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = text[i];
    int length;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;  // a continuation byte, an overlong lead byte, or past U+10FFFF
    }
    // A sequence that would run past the end fails here, for example a lone 0xe2 as the last byte.
    if (i + length > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      const unsigned char next = text[i + k];
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || (code >= 0xd800 && code <= 0xdfff) ||
        code > 0x10ffff) {
      // E0 80 80 decodes to 0 with length 3, below 0x800, so it is refused as overlong; ED A0 80
      // decodes to 0xd800, a surrogate.
      return false;
    }
    i += length;
  }
  return true;
}

namespace {

// Where the trace id stands among the entries, in the program's order.
constexpr size_t kTraceIdPlace = 7;

// The sixteen entries that depend on the account alone: every entry but the
// trace id, in table order, each checked. Serialises FawkesReq, Device,
// Locale, Metadata and Network, in that order.
absl::StatusOr<rpc::Metadata> AccountEntries(const config::Account& account, logger::Logger& log) {
  const std::string& user_id = account.Cookies.DedeUserID;
  const std::string& buvid = account.Cookies.Buvid;

  bilibili::metadata::fawkes::FawkesReq fawkes;
  fawkes.set_appkey(kAppKey);
  fawkes.set_env(kEnv);
  // Fixed texts only: nothing to check.
  const std::string fawkes_bytes = fawkes.SerializeAsString();

  bilibili::metadata::device::Device device;
  device.set_build(kBuild);
  device.set_buvid(buvid);
  device.set_mobi_app(kMobiApp);
  device.set_platform(kPlatform);
  device.set_device(kDevice);
  device.set_channel(kChannel);
  // Buvid comes straight from the cookies, so a buvid that is not valid UTF-8 leaves this entry
  // empty, with the error logged, instead of failing the build.
  const std::string device_bytes = SerialiseOrEmpty(device, log);

  bilibili::metadata::locale::Locale locale;
  locale.set_timezone(kTimezone);
  const std::string locale_bytes = SerialiseOrEmpty(locale, log);

  bilibili::metadata::Metadata metadata;
  metadata.set_access_key(account.AccessKey);
  metadata.set_mobi_app(kMobiApp);
  metadata.set_device(kDevice);
  metadata.set_build(kBuild);
  metadata.set_channel(kChannel);
  metadata.set_buvid(buvid);
  metadata.set_platform(kPlatform);
  const std::string metadata_bytes = SerialiseOrEmpty(metadata, log);

  bilibili::metadata::network::Network network;
  network.set_type(bilibili::metadata::network::WIFI);
  const std::string network_bytes = SerialiseOrEmpty(network, log);

  rpc::Metadata entries = {
      {kEnvKey, kEnv},
      {kAppKeyKey, kAppKey},
      {kTicketKey, ""},
      {kGaiaVtokenKey, ""},
      {kAuroraEidKey, ScrambleUserId(user_id)},
      {kMidKey, user_id},
      {kAuroraZoneKey, ""},
      {kFawkesKey, fawkes_bytes},
      {kMetadataKey, metadata_bytes},
      {kAuthorizationKey, kAuthorizationPrefix + account.AccessKey},
      {kDeviceKey, device_bytes},
      {kNetworkKey, network_bytes},
      {kRestrictionKey, ""},
      {kLocaleKey, locale_bytes},
      {kExpsKey, ""},
      {kBuvidKey, buvid},
  };
  // The first failing entry ends the check, and its key goes into the error, never its value.
  for (const auto& [key, value] : entries) {
    if (!rpc::IsValidMetadataValue(key, value)) {
      return absl::InvalidArgumentError(MetadataValueError(key, user_id));
    }
  }
  return entries;
}

}  // namespace

absl::StatusOr<rpc::CallContext> NewBiliContext(const config::Account& account, logger::Logger& log,
                                                std::chrono::system_clock::time_point now, rng::Random& random) {
  // Built afresh on every call, with nothing cached, unlike CallContexts::For.
  absl::StatusOr<rpc::Metadata> entries = AccountEntries(account, log);
  if (!entries.ok()) return entries.status();
  rpc::CallContext context;
  // Index 7 places the trace id after the kAuroraZoneKey entry and before the kFawkesKey one,
  // giving seventeen entries.
  context.metadata = *std::move(entries);
  // The trace id is always printable.
  context.metadata.insert(context.metadata.begin() + kTraceIdPlace, {kTraceIdKey, genTraceID(now, random)});
  context.deadline = now + kAppCallTimeout;
  return context;
}

CallContexts::CallContexts(logger::Logger& log) : log_(log) {}

absl::StatusOr<rpc::CallContext> CallContexts::For(const config::Account& account,
                                                   std::chrono::system_clock::time_point now, rng::Random& random) {
  std::shared_ptr<const rpc::Metadata> shared;
  {
    absl::MutexLock lock(&mu_);
    // Keyed by the account's address: the same Account object reuses its entries, while an equal
    // account at another address gets an entry of its own. A new entry starts with `built` false.
    Made& made = made_[&account];
    // These three fields are the only account inputs of AccountEntries, so a change to any of them
    // forces a rebuild.
    if (!made.built || made.user_id != account.Cookies.DedeUserID || made.access_key != account.AccessKey ||
        made.buvid != account.Cookies.Buvid) {
      made.built = true;
      made.user_id = account.Cookies.DedeUserID;
      made.access_key = account.AccessKey;
      made.buvid = account.Cookies.Buvid;
      absl::StatusOr<rpc::Metadata> entries = AccountEntries(account, log_);
      if (entries.ok()) {
        made.entries = std::make_shared<const rpc::Metadata>(*std::move(entries));
      } else {
        // A failure is kept as well, so later calls with the same inputs return it without
        // rebuilding or logging again.
        made.entries = entries.status();
      }
    }
    if (!made.entries.ok()) return made.entries.status();
    // Only the shared pointer is copied under the lock; the trace id and the deadline are made
    // after the lock is released.
    shared = *made.entries;
  }
  rpc::CallContext context;
  context.shared = std::move(shared);
  // The context's own metadata holds just the trace id; the sixteen account entries travel in
  // `shared`.
  context.metadata.emplace_back(kTraceIdKey, genTraceID(now, random));
  context.deadline = now + kAppCallTimeout;
  return context;
}

}  // namespace bili
