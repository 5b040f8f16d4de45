// The app-API call context: its random and derived texts, and the seventeen
// entries as the app API receives them over a real TLS connection.
#include "app/client/task/bili/metadata.h"

#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "app/client/task/app_api_options.h"
#include "app/client/task/bili/client.h"
#include "fakes/app_api.h"
#include "module/memory/memory.h"
#include "proto/bilibili/main/reply/reply.grpc.pb.h"
#include "proto/bilibili/metadata/device/device.pb.h"
#include "proto/bilibili/metadata/fawkes/fawkes.pb.h"
#include "proto/bilibili/metadata/locale/locale.pb.h"
#include "proto/bilibili/metadata/metadata.pb.h"
#include "proto/bilibili/metadata/network/network.pb.h"
#include "support/process.h"
#include "support/trim_probe.h"

namespace bili {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Makes a time point that is a given number of seconds after the epoch, so the time bytes in a
// trace id are fixed by the test.
Clock::time_point AtSeconds(int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

TEST(RandomString, DrawsTheRequestedNumberOfLowerCaseLettersAndDigits) {
  // A fixed seed makes every draw, and so any failing text, the same on each run.
  rng::Random random(7);
  // The lengths include 0, which must give an empty text.
  for (int n : {0, 1, 32, 500}) {
    std::string text = genRandomString(n, random);
    EXPECT_EQ(text.size(), static_cast<size_t>(n));
    EXPECT_EQ(text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << text;
  }
  // Over many draws every one of the 36 characters turns up.
  std::string many = genRandomString(5000, random);
  // With 5000 draws, all 36 allowed characters (10 digits and 26 letters) are expected to appear.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 36u);
}

// Each byte is written as a signed 8-bit value in hexadecimal. For 0x659a10c4 the high bytes are
// 65, 9a and 10, and 0x9a as a signed byte is -0x66, which gives "65-6610".
TEST(TraceId, WritesTheThreeHighTimeBytesAsSignedHexadecimal) {
  struct Case {
    std::string name;
    int64_t seconds;
    std::string bytes;  // the three written bytes
  };
  const std::vector<Case> cases = {
      {"all below 0x80", 0x6b0f0a37, "6b0f0a"},
      {"0x7f and 0x00", 0x7f0000ff, "7f0000"},
      {"one from 0x80 to 0xf0", 0x659a10c4, "65-6610"},
      {"0x80 and 0xf0 are three characters", 0x80f06000, "-80-1060"},
      {"all from 0x80 to 0xf0", 0x80f0a001, "-80-10-60"},
      {"all above 0xf0", 0xfff1f5aa, "-1-f-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both generators get the same seed, so r is the very text the trace id draws its random
    // characters from.
    rng::Random for_text(99), for_id(99);
    const std::string r = genRandomString(32, for_text);
    const std::string id = genTraceID(AtSeconds(c.seconds), for_id);

    // The expected prefix is 24 random characters, then the written bytes in place of 6
    // characters, then random characters 30 and 31. This makes it 32 characters long when every
    // byte takes two.
    const std::string p = r.substr(0, 24) + c.bytes + r.substr(30, 2);
    // The id repeats the 16 characters of p that start at position 16, then ends with ":0:0".
    EXPECT_EQ(id, p + ":" + p.substr(16, 16) + ":0:0");
    // A 32-character p gives 32 + 1 + 16 + 4 = 53. Every byte from 0x80 to 0xf0 adds one
    // character.
    EXPECT_EQ(id.size(), 53 + (p.size() - 32));
  }
}

// Here 0xf1, 0xf2 and 0xf3 become "-f", "-e" and "-d", two characters each, so the length stays
// 53. The single 0x9a gives 54, and 0x80, 0xf0 and 0xa0 give 56.
TEST(TraceId, LengthFollowsTheBytesFrom0x80To0xf0) {
  rng::Random random(3);
  EXPECT_EQ(genTraceID(AtSeconds(0x6b0f0a00), random).size(), 53u);
  EXPECT_EQ(genTraceID(AtSeconds(0xf1f2f300), random).size(), 53u);
  EXPECT_EQ(genTraceID(AtSeconds(0x659a1000), random).size(), 54u);
  EXPECT_EQ(genTraceID(AtSeconds(0x80f0a000), random).size(), 56u);
}

TEST(ScrambledUserId, XorsWithTheKeyRepeatedFromItsStartAndEncodesBase64) {
  // The key is 12 bytes, so a 13-byte id uses the key's first byte a second time.
  EXPECT_EQ(std::string(kUserIdScrambleKey).size(), 12u);
  // The 13th byte is combined with the key's first byte again.
  EXPECT_EQ(ScrambleUserId("1234567890123"), "UFYCQlQCAVkOXEtTUg==");
  EXPECT_EQ(ScrambleUserId("7"), "Vg==");
  // An empty id gives an empty text, with no padding.
  EXPECT_EQ(ScrambleUserId(""), "");
}

// An embedded NUL is still well-formed UTF-8; only malformed byte sequences are refused.
TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"abc", true},
                                         {"评论", true},
                                         {"\xf0\x9f\x98\x80", true},
                                         {std::string("a\0b", 3), true},
                                         {"\xff", false},
                                         {"\xe8\xaf", false},             // cut short
                                         {"\xc0\xaf", false},             // overlong
                                         {"\xed\xa0\x80", false},         // surrogate
                                         {"\xf4\x90\x80\x80", false}}) {  // past U+10FFFF
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

// The error text quotes the user id only when it is printable. Otherwise it says "not printable"
// but still quotes the key.
TEST(MetadataValueError, NamesTheUserIdOnlyWhenItIsPrintable) {
  EXPECT_NE(MetadataValueError("buvid", "12345").find("\"12345\""), std::string::npos);
  const std::string hidden = MetadataValueError("x-bili-mid", "12\n45");
  EXPECT_EQ(hidden.find("12\n45"), std::string::npos);
  EXPECT_NE(hidden.find("not printable"), std::string::npos);
  EXPECT_NE(hidden.find("\"x-bili-mid\""), std::string::npos);
}

// A logger writing to a temporary file, and its entries.
class LogFile {
 public:
  // The log goes to log/test.log in a temporary directory, silenced and with callers recorded, and
  // is removed with the object.
  LogFile() : log_(dir_.File("log/test.log"), /*silence=*/true, /*caller=*/true) {}
  logger::Logger& log() { return log_; }
  // Returns the file's whole text, so a test can look for an entry or require that there is none.
  std::string Text() const { return dir_.Read("log/test.log"); }

 private:
  testing_support::TempDir dir_;
  logger::Logger log_;
};

// Sets only the fields the context reads. The user name is fixed and plays no part in the checks.
config::Account AccountWith(std::string user_id, std::string buvid, std::string access_key) {
  config::Account account;
  account.Uname = "someone";
  account.AccessKey = std::move(access_key);
  account.Cookies.DedeUserID = std::move(user_id);
  account.Cookies.Buvid = std::move(buvid);
  return account;
}

// Each case puts a control character, a NUL, a line break or a byte of 0x80 or more into one text.
// The expected error names the entry that would carry that text.
TEST(BiliContext, RefusesTextsThatCallMetadataCannotCarry) {
  struct Case {
    std::string name;
    config::Account account;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"control character in the buvid", AccountWith("42", "XY\x01Z", "key"), "buvid"},
      {"NUL in the access key", AccountWith("42", "XYZ", std::string("k\0y", 3)), "authorization"},
      {"line break in the user id", AccountWith("4\n2", "XYZ", "key"), "x-bili-mid"},
      {"byte of 0x80 or more in the buvid", AccountWith("42", "XY\xc3\xa9", "key"), "buvid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    absl::StatusOr<rpc::CallContext> context = NewBiliContext(c.account, log.log());
    ASSERT_FALSE(context.ok());
    // The error always gets the account's user id, whichever entry failed. So in the line-break
    // case the user id itself is not printable and is not quoted.
    EXPECT_EQ(context.status().message(), MetadataValueError(c.key, c.account.Cookies.DedeUserID));
  }
}

// "\xff\xfe" is not valid UTF-8, so the access key fails twice. First its protobuf field cannot be
// serialised, which is logged. Then the authorization text refuses it.
TEST(BiliContext, InvalidUtf8IsLoggedThenTheCallFails) {
  LogFile log;
  const config::Account account = AccountWith("42", "ok", "\xff\xfe");
  absl::StatusOr<rpc::CallContext> context = NewBiliContext(account, log.log());
  // The message holding the text fails to serialise and is logged; the text
  // entry carrying the same access key then fails the call.
  const std::string text = log.Text();
  EXPECT_NE(text.find("\"level\":\"ERROR\""), std::string::npos) << text;
  EXPECT_NE(text.find("bilibili.metadata.Metadata.access_key"), std::string::npos) << text;
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.status().message(), MetadataValueError("authorization", "42"));
}

TEST(BiliContext, EveryCallHasADeadline) {
  LogFile log;
  const Clock::time_point now = Clock::now();
  // The third argument sets the current time, so the deadline can be compared exactly with now
  // plus 60 seconds.
  absl::StatusOr<rpc::CallContext> context = NewBiliContext(AccountWith("42", "XYZ", "key"), log.log(), now);
  ASSERT_TRUE(context.ok()) << context.status();
  EXPECT_EQ(context->deadline, now + std::chrono::seconds(60));
}

// The values of `key` among the received metadata.
std::vector<std::string> Values(const fakes::AppApiCall& call, const std::string& key) {
  std::vector<std::string> values;
  auto [begin, end] = call.metadata.equal_range(key);
  for (auto it = begin; it != end; ++it) values.push_back(it->second);
  return values;
}

// A missing or repeated key fails the expectation. The result is then "" when there is no value,
// or the first value when there are several.
std::string One(const fakes::AppApiCall& call, const std::string& key) {
  std::vector<std::string> values = Values(call, key);
  EXPECT_EQ(values.size(), 1u) << key;
  return values.empty() ? "" : values.front();
}

// Reflection lists only the fields that are set. For proto3 scalars this means the non-empty ones,
// so an empty access key or buvid does not appear.
std::set<std::string> SetFields(const google::protobuf::Message& message) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  std::set<std::string> names;
  for (const auto* field : fields) names.insert(field->name());
  return names;
}

// One MainList call over a real TLS connection to the fake, carrying the
// context built for `account`; returns what the fake received.
fakes::AppApiCall SendOneCall(const config::Account& account) {
  // A fresh fake for each call, so Calls() holds exactly the one call made here.
  fakes::AppApi api;
  EXPECT_TRUE(api.started()) << api.error();
  const ConnectionOptions options = task_testing::AppApiConnection(api);
  absl::StatusOr<rpc::Connection> connection = NewReplyConnection(options);
  EXPECT_TRUE(connection.ok()) << connection.status();
  auto stub = fakes::reply::Reply::NewStub(connection->channel);

  LogFile log;
  absl::StatusOr<rpc::CallContext> context = NewBiliContext(account, log.log());
  EXPECT_TRUE(context.ok()) << context.status();
  fakes::reply::MainListReq request;
  request.set_oid(1);
  absl::StatusOr<fakes::reply::MainListReply> reply =
      rpc::Call(*connection, fakes::kMainListMethod, &fakes::reply::Reply::Stub::MainList, *stub, *context, request);
  // The fake has no scripted page: the call arrives and fails.
  EXPECT_EQ(rpc::GrpcMessage(reply.status()), fakes::kNoScriptedAnswer);
  std::vector<fakes::AppApiCall> calls = api.Calls();
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(log.Text(), "") << "a valid account logs nothing";
  // If no call arrived, an empty call is returned so the caller's expectations fail instead of
  // crashing.
  return calls.empty() ? fakes::AppApiCall{} : calls.front();
}

// The entries of the app's metadata, apart from gRPC's own.
std::set<std::string> AppKeys(const fakes::AppApiCall& call) {
  std::set<std::string> keys;
  for (const auto& [key, value] : call.metadata) {
    if (key != "user-agent" && key.rfind("grpc-", 0) != 0) keys.insert(key);
  }
  return keys;
}

TEST(BiliContext, ServerReceivesTheSeventeenEntriesForAnAccount) {
  // A 13-digit user id makes the scramble key wrap around, which gives the same Base64 text as the
  // ScrambleUserId test.
  const config::Account account = AccountWith("1234567890123", "XY0123456789abcdef", "k3y");
  const fakes::AppApiCall call = SendOneCall(account);

  EXPECT_EQ(AppKeys(call),
            (std::set<std::string>{"env", "app-key", "x-bili-ticket", "x-bili-gaia-vtoken", "x-bili-aurora-eid",
                                   "x-bili-mid", "x-bili-aurora-zone", "x-bili-trace-id", "x-bili-fawkes-req-bin",
                                   "x-bili-metadata-bin", "authorization", "x-bili-device-bin", "x-bili-network-bin",
                                   "x-bili-restriction-bin", "x-bili-local-bin", "x-bili-exps-bin", "buvid"}));
  EXPECT_EQ(One(call, "env"), "prod");
  EXPECT_EQ(One(call, "app-key"), "android64");
  EXPECT_EQ(One(call, "x-bili-ticket"), "");
  EXPECT_EQ(One(call, "x-bili-gaia-vtoken"), "");
  EXPECT_EQ(One(call, "x-bili-aurora-eid"), "UFYCQlQCAVkOXEtTUg==");
  EXPECT_EQ(One(call, "x-bili-mid"), "1234567890123");
  EXPECT_EQ(One(call, "x-bili-aurora-zone"), "");
  EXPECT_EQ(One(call, "authorization"), "identify_v1 k3y");
  EXPECT_EQ(One(call, "x-bili-restriction-bin"), "");
  EXPECT_EQ(One(call, "x-bili-exps-bin"), "");
  EXPECT_EQ(One(call, "buvid"), "XY0123456789abcdef");

  // The trace id depends on the current time, so only its bounds are checked: 53 to 56 characters,
  // by how many time bytes fall between 0x80 and 0xf0.
  const std::string trace = One(call, "x-bili-trace-id");
  EXPECT_GE(trace.size(), 53u);
  EXPECT_LE(trace.size(), 56u);
  EXPECT_TRUE(trace.ends_with(":0:0")) << trace;

  bilibili::metadata::fawkes::FawkesReq fawkes;
  ASSERT_TRUE(fawkes.ParseFromString(One(call, "x-bili-fawkes-req-bin")));
  EXPECT_EQ(SetFields(fawkes), (std::set<std::string>{"appkey", "env"}));
  EXPECT_EQ(fawkes.appkey(), "android64");
  EXPECT_EQ(fawkes.env(), "prod");

  bilibili::metadata::Metadata metadata;
  ASSERT_TRUE(metadata.ParseFromString(One(call, "x-bili-metadata-bin")));
  EXPECT_EQ(metadata.access_key(), "k3y");
  EXPECT_EQ(metadata.mobi_app(), "android");
  EXPECT_EQ(metadata.device(), "phone");
  EXPECT_EQ(metadata.build(), 7380300);
  EXPECT_EQ(metadata.channel(), "master");
  EXPECT_EQ(metadata.buvid(), "XY0123456789abcdef");
  EXPECT_EQ(metadata.platform(), "android");

  bilibili::metadata::device::Device device;
  ASSERT_TRUE(device.ParseFromString(One(call, "x-bili-device-bin")));
  EXPECT_EQ(SetFields(device), (std::set<std::string>{"build", "buvid", "mobi_app", "platform", "device", "channel"}));
  EXPECT_EQ(device.build(), 7380300);
  EXPECT_EQ(device.buvid(), "XY0123456789abcdef");
  EXPECT_EQ(device.mobi_app(), "android");
  EXPECT_EQ(device.platform(), "android");
  EXPECT_EQ(device.device(), "phone");
  EXPECT_EQ(device.channel(), "master");

  EXPECT_EQ(One(call, "x-bili-network-bin"), std::string("\x08\x01", 2)) << "type WIFI alone";
  bilibili::metadata::locale::Locale locale;
  ASSERT_TRUE(locale.ParseFromString(One(call, "x-bili-local-bin")));
  EXPECT_EQ(SetFields(locale), std::set<std::string>{"timezone"});
  EXPECT_EQ(locale.timezone(), "Asia/Shanghai");
}

TEST(BiliContext, ServerReceivesEmptyUserEntriesForTheEmptyAccount) {
  // With an empty account, all 17 keys are still sent and only their values go empty.
  const fakes::AppApiCall call = SendOneCall(config::Account{});

  EXPECT_EQ(AppKeys(call).size(), 17u);
  for (const char* key : {"x-bili-aurora-eid", "x-bili-mid", "buvid", "x-bili-ticket", "x-bili-gaia-vtoken",
                          "x-bili-aurora-zone", "x-bili-restriction-bin", "x-bili-exps-bin"}) {
    EXPECT_EQ(One(call, key), "") << key;
  }
  // The prefix and its space are kept even with no key.
  EXPECT_EQ(One(call, "authorization"), "identify_v1 ");

  bilibili::metadata::Metadata metadata;
  ASSERT_TRUE(metadata.ParseFromString(One(call, "x-bili-metadata-bin")));
  // access_key and buvid are empty, so they are not set and are left out of both messages.
  EXPECT_EQ(SetFields(metadata), (std::set<std::string>{"mobi_app", "device", "build", "channel", "platform"}));
  bilibili::metadata::device::Device device;
  ASSERT_TRUE(device.ParseFromString(One(call, "x-bili-device-bin")));
  EXPECT_EQ(SetFields(device), (std::set<std::string>{"build", "mobi_app", "platform", "device", "channel"}));
}

TEST(Connection, RefusesAServerThatTheRootsDoNotTrust) {
  fakes::AppApi api;
  ASSERT_TRUE(api.started()) << api.error();
  // A second fake has its own CA, so its roots cannot verify the first fake's certificate.
  fakes::AppApi other;  // another CA
  ConnectionOptions options;
  options.target = api.target();
  options.pem_root_certs = other.ca_pem();
  options.ssl_target_name_override = fakes::kAppGrpcName;
  absl::StatusOr<rpc::Connection> connection = NewReplyConnection(options);
  // Creating the connection succeeds. The TLS failure appears only when a call is made.
  ASSERT_TRUE(connection.ok());
  auto stub = fakes::reply::Reply::NewStub(connection->channel);
  rpc::CallContext context;
  context.deadline = Clock::now() + 5s;
  absl::StatusOr<fakes::reply::MainListReply> reply =
      rpc::Call(*connection, fakes::kMainListMethod, &fakes::reply::Reply::Stub::MainList, *stub, context,
                fakes::reply::MainListReq());
  // The handshake fails before any request, so the fake records no call.
  EXPECT_EQ(reply.status().code(), absl::StatusCode::kUnavailable) << reply.status();
  EXPECT_TRUE(api.Calls().empty());
}

// A gRPC failure is mapped to the matching absl code with the text "rpc error: code = NAME desc =
// message", and GrpcMessage gives back just the message.
TEST(Connection, FailedCallReadsAsAGrpcErrorWithCodeAndMessage) {
  fakes::AppApi api;
  ASSERT_TRUE(api.started()) << api.error();
  struct Case {
    grpc::Status answer;
    absl::StatusCode want_code;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {grpc::Status(grpc::StatusCode::UNKNOWN, "12061"), absl::StatusCode::kUnknown,
       "rpc error: code = UNKNOWN desc = 12061"},
      {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "访问权限不足"), absl::StatusCode::kPermissionDenied,
       "rpc error: code = PERMISSION_DENIED desc = 访问权限不足"},
      {grpc::Status(grpc::StatusCode::INTERNAL, ""), absl::StatusCode::kInternal, "rpc error: code = INTERNAL desc = "},
  };
  const ConnectionOptions options = task_testing::AppApiConnection(api);
  absl::StatusOr<rpc::Connection> connection = NewReplyConnection(options);
  ASSERT_TRUE(connection.ok()) << connection.status();
  auto stub = fakes::reply::Reply::NewStub(connection->channel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_text);
    // The handler is replaced on every pass, and it captures the current case by reference.
    api.SetMainListHandler([&](const fakes::reply::MainListReq&, fakes::reply::MainListReply*) { return c.answer; });
    absl::StatusOr<fakes::reply::MainListReply> reply =
        rpc::Call(*connection, fakes::kMainListMethod, &fakes::reply::Reply::Stub::MainList, *stub, rpc::CallContext{},
                  fakes::reply::MainListReq());
    EXPECT_EQ(reply.status().code(), c.want_code);
    EXPECT_EQ(reply.status().message(), c.want_text);
    EXPECT_EQ(rpc::GrpcMessage(reply.status()), c.answer.error_message());
  }
  // GrpcMessage returns nullopt for a status that did not come from a failed call.
  EXPECT_EQ(rpc::GrpcMessage(absl::InvalidArgumentError("12061")), std::nullopt) << "not the failure of a call";
}

// A refused reply fails its call as any failure does. The memory it took is
// handed back on the way, on the trim thread, so that the caller (a loop)
// never waits for the trim.
TEST(Connection, RefusesRepliesLargerThanFourMebibytes) {
  fakes::AppApi api;
  ASSERT_TRUE(api.started()) << api.error();
  // The handler answers with a content message of oid characters, so the request sets the size of
  // the reply.
  api.SetMainListHandler([](const fakes::reply::MainListReq& request, fakes::reply::MainListReply* reply) {
    reply->add_replies()->mutable_content()->set_message(std::string(request.oid(), 'x'));
    return grpc::Status::OK;
  });
  const ConnectionOptions options = task_testing::AppApiConnection(api);
  absl::StatusOr<rpc::Connection> connection = NewReplyConnection(options);
  ASSERT_TRUE(connection.ok());
  auto stub = fakes::reply::Reply::NewStub(connection->channel);
  // 4 MiB minus 64 leaves room for the field tags and lengths around the text, so the whole reply
  // stays under 4 MiB. 4 MiB plus 1 goes over it.
  for (int64_t size : {int64_t{4 * 1024 * 1024 - 64}, int64_t{4 * 1024 * 1024 + 1}}) {
    fakes::reply::MainListReq request;
    request.set_oid(size);
    // Earlier releases are waited for and trims are cleared first, so the trims recorded
    // afterwards come only from this call.
    memory::WaitReleased();
    testing_support::ClearTrims();
    absl::StatusOr<fakes::reply::MainListReply> reply = rpc::Call(
        *connection, fakes::kMainListMethod, &fakes::reply::Reply::Stub::MainList, *stub, rpc::CallContext{}, request);
    // Waits for any trim the call handed to the trim thread before reading the record.
    memory::WaitReleased();
    const std::vector<std::string> trims = testing_support::TrimThreads();
    if (size < 4 * 1024 * 1024) {
      EXPECT_TRUE(reply.ok()) << reply.status();
      EXPECT_TRUE(trims.empty()) << "a reply that was taken asks for no trim";
    } else {
      EXPECT_EQ(reply.status().code(), absl::StatusCode::kResourceExhausted) << reply.status();
      EXPECT_EQ(reply.status().message().rfind("rpc error: code = RESOURCE_EXHAUSTED desc = ", 0), 0u)
          << reply.status();
      EXPECT_FALSE(trims.empty()) << "no trim after the refused reply";
      // Every trim is checked to have run on the thread named "trim", not on the caller's thread.
      for (const std::string& thread : trims) EXPECT_EQ(thread, "trim");
    }
  }
}

}  // namespace
}  // namespace bili
