// The private-message schemas: both files are registered whole, with the
// types, numbers and names the platform's app API uses; the worker's session
// request encodes to its six bytes; a full session page decodes into the
// declared fields alone; and the client stub reaches every operation on a
// real server that knows nothing of the schemas.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "proto/bilibili/im/im.pb.h"
#include "proto/bilibili/im/im_client.h"
#include "proto/bilibili/im/type/type.pb.h"
#include "proto/support/call.h"
#include "support/schema_census.h"
#include "support/wire_cases.h"

namespace {

// The two packages share enumerator names; each is only ever named through
// its own alias.
namespace im = bilibili::im::interface::v1;
namespace im_type = bilibili::im::type;

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using testing_support::Bytes;
using testing_support::ExpectFileCensus;
using testing_support::ExpectWireCases;
using testing_support::FileCensus;
using testing_support::FindFile;
using testing_support::Share;
using testing_support::TypeOf;
using testing_support::WireCase;

// Checks the two private-message schemas in three ways. First, it reads their descriptors from the
// generated pool: file counts, declaration order, enum values and their gaps, fields with odd
// types or names, and which types anything uses. Second, it compares the wire form with bytes
// built by hand through Varint, VarintField, DelimitedField and NumberedFields. Third, it drives
// the generated client stub against RawServer, a gRPC server with no schema that records each call
// and replays scripted bytes or failures. Each stub test gets a fresh fixture, which starts
// RawServer, builds the client over its channel and a MethodNotingInvoker, and lets the test
// script answers before calling.
constexpr char kTypeFile[] = "proto/bilibili/im/type/type.proto";
constexpr char kImFile[] = "proto/bilibili/im/im.proto";
constexpr char kTypePackage[] = "bilibili.im.type";
constexpr char kImPackage[] = "bilibili.im.interface.v1";
// Every full method path starts with this prefix, both the ones the stub sends and the ones
// RawServer records. Answer and Fail add it to a bare operation name, so scripting "GetSessions"
// keys the answer under the prefix plus that name.
constexpr char kMethodPrefix[] = "/bilibili.im.interface.v1.ImInterface/";

// Looks up both paths afresh on each call. The tests assert that each entry is non-null before
// walking it.
std::vector<const FileDescriptor*> BothFiles() { return {FindFile(kTypeFile), FindFile(kImFile)}; }

// Calls `visit` for every field of every top-level message of `file`.
void ForEachField(const FileDescriptor& file, const std::function<void(const FieldDescriptor&)>& visit) {
  // Walks top-level messages only. Nested types, including the entry types protobuf generates for
  // map fields, are never visited, so a map field is seen once as a field of its message, and its
  // value type has to be reached through message_type().
  for (int m = 0; m < file.message_type_count(); ++m) {
    const Descriptor& message = *file.message_type(m);
    for (int f = 0; f < message.field_count(); ++f) visit(*message.field(f));
  }
}

// The wire format, written out by hand.

std::string Varint(uint64_t value) {
  // Writes seven bits per byte, low group first, with the high bit set on every byte but the last.
  // For 300: 300 & 0x7f is 44, written with the high bit as 0xac, and 300 >> 7 is 2, below 0x80,
  // so 0x02 ends the output. Zero gives one zero byte, and uint64(-2) takes ten bytes.
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// The key is the field number shifted past the three wire-type bits, with wire type 0 (varint)
// leaving them zero. Field 27 gives key 216, which is itself at least 0x80 and so needs two bytes,
// as every key from field 16 on does.
std::string VarintField(int number, uint64_t value) { return Varint(uint64_t(number) << 3) + Varint(value); }

// Wire type 2 writes the key, then the payload length as a varint, then the payload. Packed
// repeated scalars use this same form, which is how FullSessionInfo writes its two id lists.
std::string DelimitedField(int number, const std::string& payload) {
  return Varint((uint64_t(number) << 3) | 2) + Varint(payload.size()) + payload;
}

// Consecutive fields from number `first` on, one per letter of `kinds`,
// each holding its own number: a varint field ('v') the value n, a text
// field ('s') the text "n".
std::string NumberedFields(int first, std::string_view kinds) {
  std::string out;
  // Any letter other than 's' writes a varint. NumberedFields(11, "vvvsvv") writes fields 11, 12
  // and 13 as 11, 12 and 13, field 14 as the text "14", and fields 15 and 16 as 15 and 16. Every
  // value is therefore non-zero and different from its neighbours.
  for (int n = first; n < first + static_cast<int>(kinds.size()); ++n) {
    out += kinds[n - first] == 's' ? DelimitedField(n, std::to_string(n)) : VarintField(n, n);
  }
  return out;
}

// One conversation with every field set, its last message with both lists
// filled and a keyword hit, its label with a medal.
std::string FullSessionInfo() {
  // The high text has title "1", url "2" and index 3, as the text form below shows.
  const std::string high_text = NumberedFields(1, "ssv");
  // The keyword hit has toast "1", rule_id 2 and the one high text embedded as field 3, so the
  // text form shows a single high_text block.
  const std::string key_hit = NumberedFields(1, "sv") + DelimitedField(3, high_text);
  // The message has fields 1 to 8 (6 is text), then fields 9 and 10 as packed lists holding 9, 90
  // and 10, 100, then fields 11 to 16 (14 is text), then the keyword hit in 17. Field 13 carries
  // 13, which reads back as sys_cancel: true because any non-zero varint decodes as true for a
  // bool.
  const std::string msg = NumberedFields(1, "vvvvvsvv") + DelimitedField(9, Varint(9) + Varint(90)) +
                          DelimitedField(10, Varint(10) + Varint(100)) + NumberedFields(11, "vvvsvv") +
                          DelimitedField(17, key_hit);
  // The medal has fourteen numbered fields, with the fourth, medal_name, as text.
  const std::string medal = NumberedFields(1, "vvvsvvvvvvvvvv");
  // The label holds label_type 1, the medal as field 2 and guardian_relation 3.
  const std::string label = VarintField(1, 1) + DelimitedField(2, medal) + VarintField(3, 3);
  // Fields 1 to 12 come first (5 and 6 are text), then the last message as 13, fields 14 to 23,
  // account_info as 24 with two texts, fields 25 and 26, and the label as 27. The values must be
  // non-zero because ExpectEveryFieldSetAndNoneUnknown relies on HasField, which is false for a
  // zero scalar that has no presence.
  return NumberedFields(1, "vvvvssvvvvvv") + DelimitedField(13, msg) + NumberedFields(14, "vvvvvvvvvv") +
         DelimitedField(24, NumberedFields(1, "ss")) + NumberedFields(25, "vv") + DelimitedField(27, label);
}

// FullSessionInfo in the text form: each value sits under the field name
// that its number has in the schema.
constexpr char kFullSessionInfoText[] =
    "talker_id: 1 session_type: 2 at_seqno: 3 top_ts: 4 group_name: \"5\" group_cover: \"6\" is_follow: 7 "
    "is_dnd: 8 ack_seqno: 9 ack_ts: 10 session_ts: 11 unread_count: 12 "
    "last_msg { sender_uid: 1 receiver_type: EN_RECVER_TYPE_GROUP receiver_id: 3 cli_msg_id: 4 "
    "msg_type: EN_MSG_TYPE_DRAW_BACK content: \"6\" msg_seqno: 7 timestamp: 8 at_uids: 9 at_uids: 90 "
    "recver_ids: 10 recver_ids: 100 msg_key: 11 msg_status: 12 sys_cancel: true notify_code: \"14\" "
    "msg_source: 15 new_face_version: 16 "
    "key_hit_infos { toast: \"1\" rule_id: 2 high_text { title: \"1\" url: \"2\" index: 3 } } } "
    "group_type: 14 can_fold: 15 status: 16 max_seqno: 17 new_push_msg: 18 setting: 19 is_guardian: 20 "
    "is_intercept: 21 is_trust: 22 system_msg_type: 23 account_info { name: \"1\" pic_url: \"2\" } "
    "live_status: 25 biz_msg_unread_count: 26 "
    "user_label { label_type: 1 medal { uid: 1 medal_id: 2 level: 3 medal_name: \"4\" score: 5 intimacy: 6 "
    "master_status: 7 is_receive: 8 medal_color_start: 9 medal_color_end: 10 medal_color_border: 11 "
    "medal_color_name: 12 medal_color_level: 13 guard_level: 14 } guardian_relation: 3 }";

// One full page of the session list: two full conversations, every other
// field set, and two system-message counts (one under a negative key).
std::string FullSessionPage() {
  // RspSessions gets its two session_list entries, has_more as field 2, fields 3, 4 and 6 set to
  // 1, and two system_msg map entries with the key in field 1 and the value in field 2. Key -2
  // goes out as uint64(-2), the ten-byte varint that a negative int32 takes on the wire, so the
  // reader has to narrow it back to -2.
  return DelimitedField(1, FullSessionInfo()) + DelimitedField(1, FullSessionInfo()) + VarintField(2, 1) +
         VarintField(3, 1) + VarintField(4, 1) + DelimitedField(5, VarintField(1, 3) + VarintField(2, 30)) +
         DelimitedField(5, VarintField(1, uint64_t(-2)) + VarintField(2, 20)) + VarintField(6, 1);
}

// Expects every declared field of `message`, and of every message inside it,
// to be set, and no field to be left over as unknown.
void ExpectEveryFieldSetAndNoneUnknown(const Message& message) {
  // The traces name the message type and, below it, each field, so a failure deep in the recursion
  // shows its path. An ASSERT here ends only the current call of this helper, so the calling level
  // goes on with its next field.
  SCOPED_TRACE(message.GetDescriptor()->full_name());
  const auto& reflection = *message.GetReflection();
  // A field number the schema lacks is kept here instead of failing the parse, so this check,
  // repeated at every level, is what catches a misnumbered field.
  EXPECT_EQ(reflection.GetUnknownFields(message).field_count(), 0);
  const Descriptor& descriptor = *message.GetDescriptor();
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    SCOPED_TRACE(field.name());
    if (field.is_repeated()) {
      // A repeated field counts as set once it has at least one element. Scalar lists and maps
      // stop here: map entries are not descended into, so callers check the map contents directly.
      ASSERT_GT(reflection.FieldSize(message, &field), 0);
      if (field.message_type() == nullptr || field.is_map()) continue;
      for (int j = 0; j < reflection.FieldSize(message, &field); ++j) {
        ExpectEveryFieldSetAndNoneUnknown(reflection.GetRepeatedMessage(message, &field, j));
      }
    } else {
      // For a scalar without presence tracking, HasField is false at zero, so every value that the
      // hand-built bytes supply must be non-zero.
      ASSERT_TRUE(reflection.HasField(message, &field));
      if (field.message_type() != nullptr) {
        ExpectEveryFieldSetAndNoneUnknown(reflection.GetMessage(message, &field));
      }
    }
  }
}

TEST(ImSchemaFiles, BothFilesAreRegisteredWithTheirPackagesImportsAndCounts) {
  // The type file imports nothing and the service file imports only the type file. The message,
  // enum, map and method counts match the name lists below: 13 and 51 messages, 7 and 3 enums, and
  // 3 maps (system_msg, talkerUnreadCnt, unread). Adding a type therefore means changing both
  // places. The trailing number of each entry is passed on as is.
  const std::vector<FileCensus> files = {
      {kTypeFile, kTypePackage, {}, {.messages = 13, .enums = 7}, 13},
      {kImFile, kImPackage, {kTypeFile}, {.messages = 51, .maps = 3, .enums = 3, .methods = 26}, 54},
  };
  for (const FileCensus& file : files) ExpectFileCensus(file);
}

TEST(ImSchemaFiles, FieldOneOfDummyRspIsTheOnlyReservedNumber) {
  std::vector<std::string> reserved;
  for (const FileDescriptor* file : BothFiles()) {
    ASSERT_NE(file, nullptr);
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor& message = *file->message_type(m);
      for (int r = 0; r < message.reserved_range_count(); ++r) {
        // A reserved range's end is exclusive, so reserving only 1 gives start 1 and end 2, which
        // yields one entry.
        for (int n = message.reserved_range(r)->start; n < message.reserved_range(r)->end; ++n) {
          reserved.push_back(message.full_name() + " " + std::to_string(n));
        }
      }
      // Reserved names are pushed bare, without their message, so any reserved name in either file
      // shows up as an extra entry and fails the comparison.
      for (int n = 0; n < message.reserved_name_count(); ++n) reserved.push_back(message.reserved_name(n));
    }
  }
  // DummyRsp reserves field 1 and declares no fields, so anything it receives can only land among
  // the unknown fields. The wire and stub tests further down check that this happens.
  EXPECT_EQ(reserved, std::vector<std::string>{"bilibili.im.interface.v1.DummyRsp 1"});
  EXPECT_EQ(im::DummyRsp::descriptor()->field_count(), 0);
}

// Declaration order fixes each type's path in its file.
TEST(ImSchemaFiles, TypesStandInDeclarationOrder) {
  struct Case {
    std::string file;
    std::vector<std::string> messages;
    std::vector<std::string> enums;
  };
  const std::vector<Case> cases = {
      {kTypeFile,
       {"AccountInfo", "FriendRelation", "GroupRelation", "HighText", "ImgInfo", "KeyHitInfos", "Medal", "Msg",
        "RelationLog", "SessionInfo", "UserLabel", "Content", "Image"},
       {"CmdId", "ENUM_BIZ_MSG_TYPE", "MsgSource", "MsgType", "RecverType", "RelationLogType", "SESSION_TYPE"}},
      {kImFile,
       {// The session list.
        "ReqGetSessions", "RspSessions",
        // The other session operations and the message exchange.
        "DummyReq", "DummyRsp", "EmotionInfo", "MsgDetail", "ReqAckAssisMsg", "ReqAckSessions", "ReqBatRmSess",
        "ReqGetMsg", "ReqGetSpecificSessions", "ReqGroupAssisMsg", "ReqLiveInfo", "ReqNewSessions", "ReqRelationSync",
        "ReqRemoveSession", "ReqSendMsg", "ReqSessionDetail", "ReqSessionDetails", "ReqSessionMsg", "ReqSetTop",
        "ReqShareList", "ReqSyncAck", "ReqUpdateAck", "ReqUpdateIntercept", "RspGetMsg", "RspLiveInfo",
        "RspRelationSync", "RspSendMsg", "RspSessionDetails", "RspSessionMsg", "RspShareList", "RspSyncAck",
        "ShareSessionInfo", "SimpleSession",
        // The unread counts.
        "MsgFeedUnreadRsp", "ReqCloseClearUnreadUI", "ReqShowClearUnreadUI", "ReqSingleUnread",
        "ReqSpecificSingleUnread", "ReqTotalUnread", "ReqUpdateTotalUnread", "RspCloseClearUnreadUI",
        "RspMyGroupUnread", "RspShowClearUnreadUI", "RspSingleUnread", "RspSpecificSingleUnread", "RspTotalUnread",
        "RspUpdateTotalUnread", "SessionSingleUnreadRsp", "SysMsgInterfaceLastMsgRsp"},
       {"ENUM_FOLD", "ENUM_UNREAD_TYPE", "SESSION_TYPE"}},
  };
  // message_type(i) and enum_type(i) follow declaration order and list top-level types only. Each
  // list must also agree with the census counts above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* file = FindFile(c.file);
    ASSERT_NE(file, nullptr);
    std::vector<std::string> messages;
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
    EXPECT_EQ(messages, c.messages);
    std::vector<std::string> enums;
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    EXPECT_EQ(enums, c.enums);
  }
}

std::vector<std::pair<std::string, int>> ValuesOf(const std::string& enumeration) {
  std::vector<std::pair<std::string, int>> values;
  // The pool is searched by full name, package included.
  const auto* type = DescriptorPool::generated_pool()->FindEnumTypeByName(enumeration);
  // An enumeration not found in the pool yields an empty list, so the caller's comparison fails
  // instead of dereferencing null.
  if (type == nullptr) return values;
  for (int i = 0; i < type->value_count(); ++i) {
    // Pairs are returned in declaration order, so the expected lists below must follow it too.
    values.emplace_back(type->value(i)->name(), type->value(i)->number());
  }
  return values;
}

// The numbers that a list of closed ranges covers, in order.
std::vector<int> Spans(const std::vector<std::pair<int, int>>& ranges) {
  // Turns closed ranges into numbers, both ends included. {{50, 51}, {101, 103}} gives 50, 51,
  // 101, 102, 103, and a pair whose first is above its last adds nothing.
  std::vector<int> numbers;
  for (const auto& [first, last] : ranges) {
    for (int n = first; n <= last; ++n) numbers.push_back(n);
  }
  return numbers;
}

TEST(ImSchemaEnums, ShortEnumerationsHoldTheirValuesInOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> values;
  };
  // Names are compared as declared, misspellings included, because the text form prints them that
  // way. The two SESSION_TYPE enumerations differ at both ends: the type package starts at
  // INVALID_SESSION_TYPE and stops at 4, while the interface package starts at UNKNOWN and adds 5.
  const std::vector<Case> cases = {
      {"bilibili.im.type.ENUM_BIZ_MSG_TYPE", {{"BIZ_MSG_TYPE_NORMAL", 0}, {"BIZ_MSG_TYPE_CARD_VIDEO", 1}}},
      {"bilibili.im.type.MsgSource",
       {{"EN_MSG_SOURCE_UNKONW", 0},
        {"EN_MSG_SOURCE_IOS", 1},
        {"EN_MSG_SOURCE_ANDRIOD", 2},
        {"EN_MSG_SOURCE_H5", 3},
        {"EN_MSG_SOURCE_PC", 4},
        {"EN_MSG_SOURCE_BACKSTAGE", 5},
        {"EN_MSG_SOURCE_BIZ", 6},
        {"EN_MSG_SOURCE_WEB", 7},
        {"EN_MSG_SOURCE_AUTOREPLY_BY_FOLLOWED", 8},
        {"EN_MSG_SOURCE_AUTOREPLY_BY_RECEIVE_MSG", 9},
        {"EN_MSG_SOURCE_AUTOREPLY_BY_KEYWORDS", 10},
        {"EN_MSG_SOURCE_AUTOREPLY_BY_VOYAGE", 11},
        {"EN_MSG_SOURCE_VC_ATTACH_MSG", 12}}},
      {"bilibili.im.type.RecverType",
       {{"EN_NO_MEANING", 0}, {"EN_RECVER_TYPE_PEER", 1}, {"EN_RECVER_TYPE_GROUP", 2}, {"EN_RECVER_TYPE_PEERS", 3}}},
      {"bilibili.im.type.RelationLogType",
       {{"EN_INVALID_LOG_TYPE", 0},
        {"EN_ADD_FRIEND", 1},
        {"EN_REMOVE_FRIEND", 2},
        {"EN_JOIN_GROUP", 3},
        {"EN_EXIT_GROUP", 4}}},
      {"bilibili.im.type.SESSION_TYPE",
       {{"INVALID_SESSION_TYPE", 0},
        {"UN_FOLD_SESSION", 1},
        {"UN_FOLLOW_SINGLE_SESSION", 2},
        {"MY_GROUP_SESSION", 3},
        {"ALL_SESSION", 4}}},
      {"bilibili.im.interface.v1.ENUM_FOLD", {{"FOLD_NO", 0}, {"FOLD_YES", 1}, {"FOLD_UNKNOWN", 2}}},
      {"bilibili.im.interface.v1.ENUM_UNREAD_TYPE",
       {{"UNREAD_TYPE_ALL", 0}, {"UNREAD_TYPE_FOLLOW", 1}, {"UNREAD_TYPE_UNFOLLOW", 2}, {"UNREAD_TYPE_DUSTBIN", 3}}},
      {"bilibili.im.interface.v1.SESSION_TYPE",
       {{"UNKNOWN", 0},
        {"UN_FOLD_SESSION", 1},
        {"UN_FOLLOW_SINGLE_SESSION", 2},
        {"MY_GROUP_SESSION", 3},
        {"ALL_SESSION", 4},
        {"DUSTBIN_SESSION", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValuesOf(c.name), c.values);
  }
}

TEST(ImSchemaEnums, LongEnumerationsUseTheirNumbersWithTheirGaps) {
  struct Case {
    std::string name;
    std::vector<int> numbers;
    std::string prefix;              // of every name but the odd ones
    std::map<int, std::string> odd;  // number to name
  };
  // MsgType covers 15 + 2 + 18 + 8 + 4 + 6 = 53 numbers, and CmdId covers 1 + 1 + 3 + 1 + 5 + 6 +
  // 3 = 20. The same comparison checks both the count and the gaps.
  const std::vector<Case> cases = {
      {"bilibili.im.type.MsgType",
       Spans({{0, 14}, {50, 51}, {101, 118}, {201, 208}, {210, 213}, {301, 306}}),
       "EN_MSG_TYPE_",
       {{0, "EN_INVALID_MSG_TYPE"}, {105, "EM_MSG_TYPE_FRIEND_LIST_CHANGED"}}},
      {"bilibili.im.type.CmdId",
       Spans({{0, 0},
              {200001, 200001},
              {500001, 500003},
              {500006, 500006},
              {1000001, 1000005},
              {1000007, 1000012},
              {1000015, 1000017}}),
       "EN_CMD_ID_",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> numbers;
    for (const auto& [name, number] : ValuesOf(c.name)) {
      numbers.push_back(number);
      // The numbers listed in the odd map must carry exactly their listed names. Every other value
      // need only start with the prefix.
      auto odd = c.odd.find(number);
      if (odd != c.odd.end()) {
        EXPECT_EQ(name, odd->second);
      } else {
        // rfind with start position 0 can match only at the beginning, so it returns 0 exactly
        // when the name starts with the prefix.
        EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << name;
      }
    }
    EXPECT_EQ(numbers, c.numbers);
  }

  // The peer's spellings, and values on either side of the gaps.
  const std::vector<std::pair<std::string, int>> named = {
      {"EN_MSG_TYPE_COMMON_SHARE_CARD", 14},
      {"EN_MSG_TYPE_BIZ_MSG_TYPE", 50},
      {"EN_MSG_TYPE_NOTIFY_NEW_REPLY_RECIEVED", 109},
      {"EN_MSG_TYPE_NOTIFY_NEW_PRAISE_RECIEVED_V2", 115},
      {"EN_MSG_TYPE_SYS_GROUP_AUTO_CREATED", 208},
      {"EN_MSG_TYPE_SYS_FRIEND_APPLY", 210},
      {"EN_MSG_TYPE_CHAT_POPUP_SESSION", 306},
      {"EN_CMD_ID_SEND_MSG", 200001},
      {"EN_CMD_ID_SYNC_FETCH_SESSION_MSGS", 500006},
      {"EN_CMD_ID_SESSION_SVR_SET_TOP", 1000005},
      {"EN_CMD_ID_SESSION_SVR_REMOVE_SESSION", 1000007},
      {"EN_CMD_ID_SESSION_SVR_ACK_ASSIS_MSG", 1000012},
      {"EN_CMD_ID_SESSION_SVR_SESSION_DETAIL", 1000015},
      {"EN_CMD_ID_SESSION_SVR_BATCH_RM_SESSIONS", 1000017},
  };
  for (const auto& [name, number] : named) {
    // Enum values live in the package scope as siblings of their enumeration, not under its name,
    // so the lookup path is the package plus the bare value name.
    const auto* value = DescriptorPool::generated_pool()->FindEnumValueByName(std::string(kTypePackage) + "." + name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_EQ(value->number(), number) << name;
  }
}

// Both packages declare SESSION_TYPE with the same names for 1 to 4; each
// package scope holds its own, and 5 is named in one of them only.
TEST(ImSchemaEnums, TheTwoSessionTypesAreDistinctTypesWithTheirOwnScopes) {
  // These checks fail the build rather than the test. The two enumerations are distinct types that
  // still agree on the numbers of their shared names.
  static_assert(!std::is_same_v<im::SESSION_TYPE, im_type::SESSION_TYPE>);
  static_assert(im::UN_FOLD_SESSION == 1 && im_type::UN_FOLD_SESSION == 1);
  static_assert(im::ALL_SESSION == 4 && im_type::ALL_SESSION == 4);
  EXPECT_EQ(im::SESSION_TYPE_Name(im::UNKNOWN), "UNKNOWN");
  EXPECT_EQ(im_type::SESSION_TYPE_Name(im_type::INVALID_SESSION_TYPE), "INVALID_SESSION_TYPE");

  EXPECT_EQ(im::SESSION_TYPE_Name(im::DUSTBIN_SESSION), "DUSTBIN_SESSION");
  // IsValid accepts declared numbers only, so 5 passes for the interface package and is refused
  // for the type package.
  EXPECT_TRUE(im::SESSION_TYPE_IsValid(5));
  EXPECT_FALSE(im_type::SESSION_TYPE_IsValid(5));
  EXPECT_EQ(im_type::SESSION_TYPE_descriptor()->FindValueByNumber(5), nullptr);

  const auto* pool = DescriptorPool::generated_pool();
  for (const char* name : {"UN_FOLD_SESSION", "UN_FOLLOW_SINGLE_SESSION", "MY_GROUP_SESSION", "ALL_SESSION"}) {
    SCOPED_TRACE(name);
    // Each char constant is copied into a std::string so that + can concatenate with it.
    for (const std::string package : {kTypePackage, kImPackage}) {
      const auto* value = pool->FindEnumValueByName(package + "." + name);
      ASSERT_NE(value, nullptr) << package;
      // The same bare name resolves, package by package, to that package's own SESSION_TYPE.
      EXPECT_EQ(value->type()->full_name(), package + ".SESSION_TYPE");
    }
  }
}

TEST(ImSchemaService, ServiceOffersItsTwentySixOperationsUnderTheirFullNames) {
  struct Case {
    std::string operation;
    std::string request;
    std::string reply;
    std::string_view client_method;  // the name the client hands its connection
  };
  const std::vector<Case> cases = {
      {"SendMsg", "ReqSendMsg", "RspSendMsg", im::kSendMsgMethod},
      {"SyncRelation", "ReqRelationSync", "RspRelationSync", im::kSyncRelationMethod},
      {"SyncAck", "ReqSyncAck", "RspSyncAck", im::kSyncAckMethod},
      {"SyncFetchSessionMsgs", "ReqSessionMsg", "RspSessionMsg", im::kSyncFetchSessionMsgsMethod},
      {"GetSessions", "ReqGetSessions", "RspSessions", im::kGetSessionsMethod},
      {"NewSessions", "ReqNewSessions", "RspSessions", im::kNewSessionsMethod},
      {"AckSessions", "ReqAckSessions", "RspSessions", im::kAckSessionsMethod},
      {"UpdateAck", "ReqUpdateAck", "DummyRsp", im::kUpdateAckMethod},
      {"SetTop", "ReqSetTop", "DummyRsp", im::kSetTopMethod},
      {"RemoveSession", "ReqRemoveSession", "DummyRsp", im::kRemoveSessionMethod},
      {"SingleUnread", "ReqSingleUnread", "RspSingleUnread", im::kSingleUnreadMethod},
      {"MyGroupUnread", "DummyReq", "RspMyGroupUnread", im::kMyGroupUnreadMethod},
      {"UpdateUnflwRead", "DummyReq", "DummyRsp", im::kUpdateUnflwReadMethod},
      {"GroupAssisMsg", "ReqGroupAssisMsg", "RspSessionMsg", im::kGroupAssisMsgMethod},
      {"AckAssisMsg", "ReqAckAssisMsg", "DummyRsp", im::kAckAssisMsgMethod},
      {"SessionDetail", "ReqSessionDetail", "bilibili.im.type.SessionInfo", im::kSessionDetailMethod},
      {"BatchSessDetail", "ReqSessionDetails", "RspSessionDetails", im::kBatchSessDetailMethod},
      {"BatchRmSessions", "ReqBatRmSess", "DummyRsp", im::kBatchRmSessionsMethod},
      {"ShareList", "ReqShareList", "RspShareList", im::kShareListMethod},
      {"SpecificSingleUnread", "ReqSpecificSingleUnread", "RspSpecificSingleUnread", im::kSpecificSingleUnreadMethod},
      {"GetSpecificSessions", "ReqGetSpecificSessions", "RspSessions", im::kGetSpecificSessionsMethod},
      {"GetLiveInfo", "ReqLiveInfo", "RspLiveInfo", im::kGetLiveInfoMethod},
      {"GetTotalUnread", "ReqTotalUnread", "RspTotalUnread", im::kGetTotalUnreadMethod},
      {"ShowClearUnreadUI", "ReqShowClearUnreadUI", "RspShowClearUnreadUI", im::kShowClearUnreadUIMethod},
      {"CloseClearUnreadUI", "ReqCloseClearUnreadUI", "RspCloseClearUnreadUI", im::kCloseClearUnreadUIMethod},
      {"UpdateTotalUnread", "ReqUpdateTotalUnread", "RspUpdateTotalUnread", im::kUpdateTotalUnreadMethod},
  };
  const FileDescriptor* file = FindFile(kImFile);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->service_count(), 1);
  const auto& service = *file->service(0);
  EXPECT_EQ(service.full_name(), "bilibili.im.interface.v1.ImInterface");
  // Cases are paired with methods by index, so the table must follow the service's declaration
  // order as well as match its size.
  ASSERT_EQ(service.method_count(), static_cast<int>(cases.size()));
  // Types from the interface package compare by short name and all others by full name, which is
  // why SessionDetail's reply is written with its package.
  auto local_name = [](const Descriptor& message) {
    return message.file()->package() == kImPackage ? message.name() : message.full_name();
  };
  for (int i = 0; i < service.method_count(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.operation);
    const auto& method = *service.method(i);
    EXPECT_EQ(method.name(), c.operation);
    EXPECT_EQ(local_name(*method.input_type()), c.request);
    EXPECT_EQ(local_name(*method.output_type()), c.reply);
    EXPECT_FALSE(method.client_streaming() || method.server_streaming());
    // The stub's method constants must equal the full gRPC path, which is also what RawServer
    // records and keys its answers by.
    EXPECT_EQ(c.client_method, "/" + service.full_name() + "/" + method.name());
  }
}

TEST(ImSchemaFields, FieldsWhereTheFilesDepartFromTheirHabits) {
  struct Case {
    std::string message;
    std::string field;
    int number;
    std::string type;
  };
  // Prefixes of the type package and the interface package, prepended to every message name below.
  const std::string t = std::string(kTypePackage) + ".";
  const std::string i = std::string(kImPackage) + ".";
  const std::vector<Case> cases = {
      // Two images, described two ways.
      {t + "ImgInfo", "width", 2, "int32"},
      {t + "ImgInfo", "height", 3, "int32"},
      {t + "ImgInfo", "imageType", 4, "string"},
      {t + "Image", "height", 2, "int64"},
      {t + "Image", "width", 3, "int64"},
      {t + "Image", "imageType", 4, "string"},
      {t + "Image", "original", 5, "int64"},
      {t + "Image", "size", 6, "double"},
      // Receiver and recver side by side.
      {t + "Msg", "receiver_type", 2, "RecverType"},
      {t + "Msg", "receiver_id", 3, "uint64"},
      {t + "Msg", "recver_ids", 10, "repeated uint64"},
      // Session types and small numbers as plain numbers; user ids of two widths.
      {t + "SessionInfo", "session_type", 2, "uint32"},
      {t + "SessionInfo", "is_guardian", 20, "uint32"},
      {t + "SessionInfo", "is_intercept", 21, "int32"},
      {t + "SessionInfo", "system_msg_type", 23, "int32"},
      {t + "SessionInfo", "live_status", 25, "int32"},
      {t + "Msg", "sender_uid", 1, "uint64"},
      {t + "FriendRelation", "uid", 1, "uint64"},
      {t + "Medal", "uid", 1, "int64"},
      // The session list.
      {i + "ReqGetSessions", "begin_ts", 1, "uint64"},
      {i + "ReqGetSessions", "end_ts", 2, "uint64"},
      {i + "ReqGetSessions", "session_type", 4, "uint32"},
      {i + "ReqGetSessions", "unfollow_fold", 5, "uint32"},
      {i + "ReqGetSessions", "group_fold", 6, "uint32"},
      {i + "RspSessions", "session_list", 1, "repeated bilibili.im.type.SessionInfo"},
      {i + "RspSessions", "has_more", 2, "uint32"},
      {i + "RspSessions", "is_address_list_empty", 4, "int32"},
      {i + "RspSessions", "system_msg", 5, "map<int32, int64>"},
      // The other session operations and the message exchange.
      {i + "ReqAckSessions", "begin_ts", 1, "uint64"},
      {i + "ReqAckSessions", "end_ts", 2, "uint32"},
      {i + "ReqSessionMsg", "end_seqno", 3, "uint64"},
      {i + "ReqSessionMsg", "begin_seqno", 4, "uint64"},
      {i + "ReqSessionMsg", "session_type", 2, "int32"},
      {i + "ReqSessionMsg", "size", 5, "int32"},
      {i + "ReqShareList", "size", 1, "int32"},
      {i + "ReqNewSessions", "size", 2, "uint32"},
      {i + "ReqAckSessions", "size", 3, "uint32"},
      {i + "ReqGroupAssisMsg", "size", 2, "uint32"},
      {i + "ReqGetMsg", "talker_id", 1, "int64"},
      {i + "ReqGetMsg", "session_type", 2, "int32"},
      {i + "ReqLiveInfo", "talker_id", 2, "int64"},
      {i + "ReqUpdateIntercept", "talker_id", 2, "int64"},
      {i + "ReqRemoveSession", "talker_id", 1, "uint64"},
      {i + "SimpleSession", "session_type", 2, "uint32"},
      {i + "MsgDetail", "msg_key", 1, "int64"},
      {i + "RspSendMsg", "msg_key", 1, "uint64"},
      {i + "RspLiveInfo", "live_status", 1, "int64"},
      {i + "RspSessionMsg", "has_more", 2, "int32"},
      {i + "RspShareList", "IsAddressListEmpty", 2, "int32"},
      {i + "ReqSessionDetails", "sess_ids", 1, "repeated ReqSessionDetail"},
      {i + "DummyReq", "idl", 1, "uint32"},
      // The unread counts.
      {i + "RspSpecificSingleUnread", "talkerUnreadCnt", 1, "map<uint64, uint64>"},
      {i + "RspSpecificSingleUnread", "allUnreadCnt", 2, "uint64"},
      {i + "MsgFeedUnreadRsp", "unread", 1, "map<string, int64>"},
      {i + "ReqShowClearUnreadUI", "unread_type", 1, "int32"},
      {i + "ReqShowClearUnreadUI", "show_unfollow_list", 2, "int32"},
      {i + "ReqShowClearUnreadUI", "show_dustbin", 4, "int32"},
      {i + "ReqSingleUnread", "uid", 3, "int64"},
      {i + "ReqSingleUnread", "show_dustbin", 4, "int32"},
      {i + "ReqTotalUnread", "show_dustbin", 4, "int32"},
      {i + "ReqTotalUnread", "singleunread_on", 5, "int32"},
      {i + "ReqTotalUnread", "sysup_on", 7, "int32"},
      {i + "RspSingleUnread", "unfollow_unread", 1, "uint64"},
      {i + "RspSingleUnread", "unfollow_push_msg", 3, "uint32"},
      {i + "RspSingleUnread", "biz_msg_follow_unread", 7, "int64"},
      {i + "SessionSingleUnreadRsp", "unfollow_unread", 1, "int64"},
      {i + "SessionSingleUnreadRsp", "unfollow_push_msg", 3, "int32"},
      {i + "SysMsgInterfaceLastMsgRsp", "time", 3, "string"},
  };
  const auto* pool = DescriptorPool::generated_pool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + "." + c.field);
    const Descriptor* message = pool->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    const FieldDescriptor* field = message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), c.number);
    // TypeOf's strings name the declared type, with "repeated " or a map<key, value> form for
    // collections.
    EXPECT_EQ(TypeOf(*field), c.type);
  }
  // ReqShowClearUnreadUI skips number 3. The wire tests rely on this: bytes under field 3 are kept
  // as unknown.
  EXPECT_EQ(im::ReqShowClearUnreadUI::descriptor()->FindFieldByNumber(3), nullptr);
}

// Snake case throughout, but for five names kept as the peer spells them.
TEST(ImSchemaFields, OnlyFiveFieldNamesAreNotSnakeCase) {
  std::set<std::string> others;
  for (const FileDescriptor* file : BothFiles()) {
    ASSERT_NE(file, nullptr);
    ForEachField(*file, [&](const FieldDescriptor& field) {
      // Any character outside lower-case letters, digits and underscore counts, so a single
      // capital puts the field on the list.
      if (field.name().find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
        others.insert(field.full_name());
      }
    });
  }
  EXPECT_EQ(others, (std::set<std::string>{"bilibili.im.type.ImgInfo.imageType", "bilibili.im.type.Image.imageType",
                                           "bilibili.im.interface.v1.RspShareList.IsAddressListEmpty",
                                           "bilibili.im.interface.v1.RspSpecificSingleUnread.talkerUnreadCnt",
                                           "bilibili.im.interface.v1.RspSpecificSingleUnread.allUnreadCnt"}));
}

// Which types the fields and operations of both files use: only Msg and
// RelationLog have fields of an enumeration type, and the types that nothing
// uses are declared all the same.
TEST(ImSchemaFields, TypesInUseAndTypesDeclaredOnly) {
  std::set<std::string> enum_fields;
  std::set<std::string> used;
  for (const FileDescriptor* file : BothFiles()) {
    ASSERT_NE(file, nullptr);
    ForEachField(*file, [&](const FieldDescriptor& field) {
      // For a map field the value type is what counts. Protobuf map keys are scalars, so a key
      // never names a message or enumeration.
      const FieldDescriptor& typed = field.is_map() ? *field.message_type()->map_value() : field;
      if (typed.enum_type() != nullptr) {
        // The map field itself is recorded, not its entry's value field, so an enum-valued map
        // would appear here under its own name.
        enum_fields.insert(field.full_name());
        used.insert(typed.enum_type()->full_name());
      }
      if (typed.message_type() != nullptr) used.insert(typed.message_type()->full_name());
    });
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        // Request and reply types of every operation count as used even when no field refers to
        // them.
        used.insert(file->service(s)->method(m)->input_type()->full_name());
        used.insert(file->service(s)->method(m)->output_type()->full_name());
      }
    }
  }
  EXPECT_EQ(enum_fields,
            (std::set<std::string>{"bilibili.im.type.Msg.receiver_type", "bilibili.im.type.Msg.msg_type",
                                   "bilibili.im.type.Msg.msg_source", "bilibili.im.type.RelationLog.log_type"}));

  std::set<std::string> unused;
  // This second pass relies on the ASSERT in the first having already ended the test if either
  // file was missing.
  for (const FileDescriptor* file : BothFiles()) {
    for (int m = 0; m < file->message_type_count(); ++m) {
      if (!used.count(file->message_type(m)->full_name())) unused.insert(file->message_type(m)->full_name());
    }
    for (int e = 0; e < file->enum_type_count(); ++e) {
      if (!used.count(file->enum_type(e)->full_name())) unused.insert(file->enum_type(e)->full_name());
    }
  }
  // These types are declared but referenced by no field of either file and by no operation.
  EXPECT_EQ(unused, (std::set<std::string>{
                        "bilibili.im.type.ImgInfo", "bilibili.im.type.Content", "bilibili.im.type.Image",
                        "bilibili.im.type.CmdId", "bilibili.im.type.ENUM_BIZ_MSG_TYPE", "bilibili.im.type.SESSION_TYPE",
                        "bilibili.im.interface.v1.ReqGetMsg", "bilibili.im.interface.v1.RspGetMsg",
                        "bilibili.im.interface.v1.ReqUpdateIntercept", "bilibili.im.interface.v1.ENUM_FOLD",
                        "bilibili.im.interface.v1.ENUM_UNREAD_TYPE", "bilibili.im.interface.v1.SESSION_TYPE"}));
}

// The request of the hourly access-key check.
im::ReqGetSessions WorkerSessionRequest() {
  im::ReqGetSessions request;
  request.set_size(100);
  // session_type is a plain uint32 field, so the enumerator is stored as its number, 1.
  request.set_session_type(im::UN_FOLD_SESSION);
  request.set_sort_rule(1);
  return request;
}

// Shared by the wire cases and by the stub test that checks what the server receives. Changing
// WorkerSessionRequest means changing these bytes too.
constexpr char kWorkerSessionRequestBytes[] = "\x18\x64\x20\x01\x38\x01";

// Each case pairs a description and a shared message with the bytes it is expected to match.
std::vector<WireCase> ImWireCases() {
  std::vector<WireCase> cases;
  cases.push_back({"the worker's session request: size 100, session type 1, sort rule 1", Share(WorkerSessionRequest()),
                   Bytes(kWorkerSessionRequestBytes)});

  im::ReqShowClearUnreadUI show;
  // Number 3 is not declared, so setting the three declared fields leaves a gap between fields 2
  // and 4.
  show.set_unread_type(1);
  show.set_show_unfollow_list(2);
  show.set_show_dustbin(3);
  cases.push_back({"clear-unread prompt: fields 1, 2 and 4", Share(show), Bytes("\x08\x01\x10\x02\x20\x03")});

  im::ReqSessionMsg fetch;
  // begin_seqno is set first but is written after end_seqno, because serialization follows field
  // number order (3 before 4). Nothing checks that the range runs forwards.
  fetch.set_begin_seqno(4);
  fetch.set_end_seqno(3);
  cases.push_back({"end sequence number before the beginning", Share(fetch), Bytes("\x18\x03\x20\x04")});

  im_type::Msg lists;
  lists.add_at_uids(1);
  // 300 does not fit in seven bits. Traced through Varint, it takes two bytes inside the packed
  // list, so this case covers a multi-byte element.
  lists.add_at_uids(300);
  lists.add_recver_ids(2);
  cases.push_back({"both id lists packed", Share(lists), Bytes("\x4a\x03\x01\xac\x02\x52\x01\x02")});

  im::RspSpecificSingleUnread by_talker;
  (*by_talker.mutable_talkerunreadcnt())[0] = 5;
  by_talker.set_allunreadcnt(5);
  cases.push_back({"unread count under talker 0", Share(by_talker), Bytes("\x0a\x04\x08\x00\x10\x05\x10\x05")});

  im::MsgFeedUnreadRsp feed;
  (*feed.mutable_unread())[""] = 3;
  cases.push_back({"feed count under the empty key", Share(feed), Bytes("\x0a\x04\x0a\x00\x10\x03")});

  // A message with no field set serializes to zero bytes.
  cases.push_back({"empty request of BatchRmSessions", Share(im::ReqBatRmSess()), ""});
  return cases;
}

TEST(ImSchemaWire, MessagesMatchHandAssembledBytes) { ExpectWireCases(ImWireCases()); }

// An undeclared enum number stays in the field rather than going to the unknown set. The text form
// prints it as a bare number, and reserializing gives the same bytes back. 209 lies in the gap
// after 208, while 15, 4, 13 and 5 each lie one past their enumeration's last declared value.
TEST(ImSchemaWire, UndeclaredNumbersOfEnumerationFieldsSurviveAndPrintAsNumbers) {
  struct Case {
    std::string name;
    std::shared_ptr<const Message> prototype;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"message type 209, in the gap", Share(im_type::Msg()), Bytes("\x28\xd1\x01"), "msg_type: 209"},
      {"message type 15", Share(im_type::Msg()), Bytes("\x28\x0f"), "msg_type: 15"},
      {"message type 105, the EM_ name", Share(im_type::Msg()), Bytes("\x28\x69"),
       "msg_type: EM_MSG_TYPE_FRIEND_LIST_CHANGED"},
      {"receiver type 4", Share(im_type::Msg()), Bytes("\x10\x04"), "receiver_type: 4"},
      {"message source 13", Share(im_type::Msg()), Bytes("\x78\x0d"), "msg_source: 13"},
      {"message source 2, spelled as the peer does", Share(im_type::Msg()), Bytes("\x78\x02"),
       "msg_source: EN_MSG_SOURCE_ANDRIOD"},
      {"log type 5", Share(im_type::RelationLog()), Bytes("\x08\x05"), "log_type: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> decoded(c.prototype->New());
    ASSERT_TRUE(decoded->ParseFromString(c.bytes));
    EXPECT_EQ(decoded->ShortDebugString(), c.text);
    EXPECT_EQ(decoded->SerializeAsString(), c.bytes);
    EXPECT_EQ(decoded->GetReflection()->GetUnknownFields(*decoded).field_count(), 0);
  }
}

TEST(ImSchemaWire, ReservedAndUndeclaredNumbersAreKeptAsUnknownFields) {
  // DummyRsp has no fields, so the reserved number 1 is parsed into the unknown set and written
  // back unchanged.
  im::DummyRsp dummy;
  ASSERT_TRUE(dummy.ParseFromString(Bytes("\x08\x01")));
  ASSERT_EQ(dummy.GetReflection()->GetUnknownFields(dummy).field_count(), 1);
  EXPECT_EQ(dummy.GetReflection()->GetUnknownFields(dummy).field(0).number(), 1);
  EXPECT_EQ(dummy.SerializeAsString(), Bytes("\x08\x01"));

  im::ReqShowClearUnreadUI show;
  // Field 3 is undeclared in this message. It is kept as unknown, and on reserializing, the known
  // fields are written first and the unknown ones after, so field 3 moves to the end.
  ASSERT_TRUE(show.ParseFromString(Bytes("\x08\x01\x18\x09\x20\x03")));
  EXPECT_EQ(show.show_dustbin(), 3);
  EXPECT_EQ(show.SerializeAsString(), Bytes("\x08\x01\x20\x03\x18\x09"));
}

TEST(ImSchemaWire, EntriesWithoutTheirKeyStandUnderTheZeroKey) {
  // A map entry that carries only its value takes the key's default: 0 for the uint64 keys here,
  // and the empty string for the string keys of the feed counts.
  im::RspSpecificSingleUnread by_talker;
  ASSERT_TRUE(by_talker.ParseFromString(Bytes("\x0a\x02\x10\x07")));
  ASSERT_EQ(by_talker.talkerunreadcnt().size(), 1u);
  EXPECT_EQ(by_talker.talkerunreadcnt().at(0), 7u);

  im::MsgFeedUnreadRsp feed;
  ASSERT_TRUE(feed.ParseFromString(Bytes("\x0a\x02\x10\x03")));
  ASSERT_EQ(feed.unread().size(), 1u);
  EXPECT_EQ(feed.unread().at(""), 3);
}

// protoc lower-cases the accessors; the text form keeps the declared names.
TEST(ImSchemaWire, CamelCaseFieldsKeepTheirNamesInTheTextForm) {
  // Accessors use protoc's lower-cased names (set_isaddresslistempty), while the text form prints
  // the names as declared.
  im::RspShareList share;
  share.set_isaddresslistempty(1);
  EXPECT_EQ(share.ShortDebugString(), "IsAddressListEmpty: 1");

  im::RspSpecificSingleUnread by_talker;
  (*by_talker.mutable_talkerunreadcnt())[2] = 3;
  by_talker.set_allunreadcnt(3);
  EXPECT_EQ(by_talker.ShortDebugString(), "talkerUnreadCnt { key: 2 value: 3 } allUnreadCnt: 3");

  im_type::ImgInfo img_info;
  img_info.set_imagetype("gif");
  EXPECT_EQ(img_info.ShortDebugString(), "imageType: \"gif\"");
  im_type::Image image;
  image.set_imagetype("png");
  EXPECT_EQ(image.ShortDebugString(), "imageType: \"png\"");
}

TEST(ImSchemaWire, FullSessionDecodesIntoTheDeclaredFieldsAlone) {
  // Any number not in the schema would end up in an unknown set, and any missing one would fail a
  // HasField check. The text comparison also pins every value to its declared name.
  im_type::SessionInfo info;
  ASSERT_TRUE(info.ParseFromString(FullSessionInfo()));
  ExpectEveryFieldSetAndNoneUnknown(info);
  EXPECT_EQ(info.ShortDebugString(), kFullSessionInfoText);
}

TEST(ImSchemaWire, AbsentPartsReadAsZero) {
  // Unset sub-messages report has_ as false, and their getters return the default instance, so
  // chained reads yield zero and empty values instead of failing.
  im_type::SessionInfo info;
  ASSERT_TRUE(info.ParseFromString(Bytes("\x08\x07")));
  EXPECT_EQ(info.talker_id(), 7u);
  EXPECT_FALSE(info.has_last_msg());
  EXPECT_FALSE(info.has_account_info());
  EXPECT_FALSE(info.has_user_label());
  EXPECT_EQ(info.last_msg().key_hit_infos().rule_id(), 0u);
  EXPECT_EQ(info.last_msg().key_hit_infos().high_text_size(), 0);
  EXPECT_EQ(info.account_info().name(), "");
  EXPECT_EQ(info.user_label().medal().guard_level(), 0);

  im::RspTotalUnread total;
  // Only one field is present, and the three unset sub-messages still read as empty.
  ASSERT_TRUE(total.ParseFromString(Bytes("\x20\x05")));
  EXPECT_EQ(total.total_unread(), 5);
  EXPECT_FALSE(total.has_session_single_unread());
  EXPECT_FALSE(total.has_msg_feed_unread());
  EXPECT_FALSE(total.has_sys_msg_interface_last_msg());
  EXPECT_EQ(total.session_single_unread().follow_unread(), 0);
  EXPECT_TRUE(total.msg_feed_unread().unread().empty());
  EXPECT_EQ(total.sys_msg_interface_last_msg().unread(), 0);
}

// A gRPC server on 127.0.0.1 that accepts every method without knowing any
// schema: it records each call's method and request bytes, and answers with
// the bytes or the failure scripted for the method (zero bytes by default).
class RawServer {
 public:
  // The full method path as gRPC reports it, and the request bytes as received, flattened into one
  // string.
  struct Call {
    std::string method;
    std::string request;
  };

  // service_ is declared before server_, so it is constructed first and can be registered. Port 0
  // lets the system choose, and BuildAndStart writes the chosen port into `port`, which stays 0 on
  // failure. The channel is created only when both the server and the port exist.
  RawServer() : service_(*this) {
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    if (server_ != nullptr && port != 0) {
      channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    }
  }
  ~RawServer() {
    // Shuts the server down before any member is destroyed. server_ is also declared after
    // service_, so it is destroyed before the service it uses.
    if (server_ != nullptr) server_->Shutdown();
  }

  // The fixture asserts this first, because a failed start leaves the channel null and the client
  // would have nothing to connect to.
  bool started() const { return channel_ != nullptr; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  // Keyed by the full path, so scripting an operation again replaces its earlier answer.
  void Answer(const std::string& operation, std::string reply) {
    absl::MutexLock lock(&mu_);
    answers_[kMethodPrefix + operation] = {grpc::Status::OK, std::move(reply)};
  }
  void Fail(const std::string& operation, grpc::Status status) {
    absl::MutexLock lock(&mu_);
    // A scripted failure sends no reply bytes, only the status.
    answers_[kMethodPrefix + operation] = {std::move(status), ""};
  }
  // Returns a copy taken under the lock, so the test can inspect it while handlers keep running.
  std::vector<Call> Calls() const {
    absl::MutexLock lock(&mu_);
    return calls_;
  }

 private:
  // An answer to play back: a non-OK status ends the call with that status, and an OK one sends
  // the reply bytes.
  struct Scripted {
    grpc::Status status;
    std::string reply;
  };

  // Reads the one request of a unary call, then answers and ends the call.
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    // The one read starts here, and gRPC reports its outcome in OnReadDone.
    Reactor(RawServer& server, std::string method) : server_(server), method_(std::move(method)) {
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      // ok is false when the client ended the call without a message, which then fails with
      // INTERNAL.
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      // Record holds the lock only while it runs and returns a copy of the script, so Finish and
      // the write happen without the lock.
      Scripted answer = server_.Record(method_, Flatten(request_));
      if (!answer.status.ok()) {
        Finish(answer.status);
        return;
      }
      // The slice copies the reply string, and reply_ is a member so that the buffer outlives the
      // write until the call is done.
      grpc::Slice slice(answer.reply);
      reply_ = grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    // Each reactor is created with new in CreateReactor and deletes itself once gRPC reports the
    // call done.
    void OnDone() override { delete this; }

   private:
    static std::string Flatten(const grpc::ByteBuffer& buffer) {
      std::vector<grpc::Slice> slices;
      std::string out;
      // Dump copies out the buffer's slices. If it fails, the request is recorded as empty.
      if (!buffer.Dump(&slices).ok()) return out;
      for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
      return out;
    }

    RawServer& server_;
    const std::string method_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
  };

  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(RawServer& server) : server_(server) {}
    // One reactor per call, told the full method path of that call.
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
      return new Reactor(server_, context->method());
    }

   private:
    RawServer& server_;
  };

  // Calls are appended in arrival order. A method with no script gets OK and zero bytes, which
  // every reply type here decodes as an empty message.
  Scripted Record(const std::string& method, std::string request) {
    absl::MutexLock lock(&mu_);
    calls_.push_back({method, std::move(request)});
    auto it = answers_.find(method);
    return it == answers_.end() ? Scripted{grpc::Status::OK, ""} : it->second;
  }

  Service service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;

  // Mutable so that the const Calls can lock it. Handlers on gRPC threads and the test thread
  // share the maps below.
  mutable absl::Mutex mu_;
  std::map<std::string, Scripted> answers_ ABSL_GUARDED_BY(mu_);
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
};

// Makes each call as it stands and notes the method name it was handed.
class MethodNotingInvoker : public rpc::Invoker {
 public:
  // The method is noted before forwarding, so it is recorded even when the call fails.
  absl::Status Invoke(std::string_view method, const rpc::CallContext& context, const Message& request,
                      rpc::Send send) override {
    methods.emplace_back(method);
    return plain_.Invoke(method, context, request, send);
  }
  void InvokeAsync(std::string_view method, const rpc::CallContext& context, const Message& request,
                   rpc::SendAsync send, rpc::Done done) override {
    // Noted on the calling thread before the asynchronous call is handed on.
    methods.emplace_back(method);
    plain_.InvokeAsync(method, context, request, std::move(send), std::move(done));
  }

  std::vector<std::string> methods;  // used by the test's thread alone

 private:
  rpc::PlainInvoker plain_;
};

// Members initialize in declaration order, so server_ and its channel exist before client_ is
// built from them and from invoker_.
class ImInterfaceStubTest : public testing::Test {
 protected:
  // A server that failed to start stops each test here, before any call.
  void SetUp() override { ASSERT_TRUE(server_.started()); }

  RawServer server_;
  std::shared_ptr<MethodNotingInvoker> invoker_ = std::make_shared<MethodNotingInvoker>();
  std::unique_ptr<im::ImInterfaceClient> client_ =
      im::NewImInterfaceClient(rpc::Connection{server_.channel(), invoker_});
};

// Every reply here is zero bytes, which each reply type accepts (SyncAck's
// empty RspSyncAck among them), and every request is empty.
TEST_F(ImInterfaceStubTest, EveryOperationReachesItsMethod) {
  using Client = im::ImInterfaceClient;
  struct Case {
    std::string operation;
    std::function<absl::Status(Client&)> call;
  };
  // An empty context, shared by every call.
  const rpc::CallContext none;
  const std::vector<Case> cases = {
      {"SendMsg", [&](Client& c) { return c.SendMsg(none, {}).status(); }},
      {"SyncRelation", [&](Client& c) { return c.SyncRelation(none, {}).status(); }},
      {"SyncAck", [&](Client& c) { return c.SyncAck(none, {}).status(); }},
      {"SyncFetchSessionMsgs", [&](Client& c) { return c.SyncFetchSessionMsgs(none, {}).status(); }},
      {"GetSessions", [&](Client& c) { return c.GetSessions(none, {}).status(); }},
      {"NewSessions", [&](Client& c) { return c.NewSessions(none, {}).status(); }},
      {"AckSessions", [&](Client& c) { return c.AckSessions(none, {}).status(); }},
      {"UpdateAck", [&](Client& c) { return c.UpdateAck(none, {}).status(); }},
      {"SetTop", [&](Client& c) { return c.SetTop(none, {}).status(); }},
      {"RemoveSession", [&](Client& c) { return c.RemoveSession(none, {}).status(); }},
      {"SingleUnread", [&](Client& c) { return c.SingleUnread(none, {}).status(); }},
      {"MyGroupUnread", [&](Client& c) { return c.MyGroupUnread(none, {}).status(); }},
      {"UpdateUnflwRead", [&](Client& c) { return c.UpdateUnflwRead(none, {}).status(); }},
      {"GroupAssisMsg", [&](Client& c) { return c.GroupAssisMsg(none, {}).status(); }},
      {"AckAssisMsg", [&](Client& c) { return c.AckAssisMsg(none, {}).status(); }},
      {"SessionDetail", [&](Client& c) { return c.SessionDetail(none, {}).status(); }},
      {"BatchSessDetail", [&](Client& c) { return c.BatchSessDetail(none, {}).status(); }},
      {"BatchRmSessions", [&](Client& c) { return c.BatchRmSessions(none, {}).status(); }},
      {"ShareList", [&](Client& c) { return c.ShareList(none, {}).status(); }},
      {"SpecificSingleUnread", [&](Client& c) { return c.SpecificSingleUnread(none, {}).status(); }},
      {"GetSpecificSessions", [&](Client& c) { return c.GetSpecificSessions(none, {}).status(); }},
      {"GetLiveInfo", [&](Client& c) { return c.GetLiveInfo(none, {}).status(); }},
      {"GetTotalUnread", [&](Client& c) { return c.GetTotalUnread(none, {}).status(); }},
      {"ShowClearUnreadUI", [&](Client& c) { return c.ShowClearUnreadUI(none, {}).status(); }},
      {"CloseClearUnreadUI", [&](Client& c) { return c.CloseClearUnreadUI(none, {}).status(); }},
      {"UpdateTotalUnread", [&](Client& c) { return c.UpdateTotalUnread(none, {}).status(); }},
  };
  // Calls accumulate across cases, so after case i the server and the invoker each hold i + 1
  // entries, and the newest is this case's.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.operation);
    const std::string method = kMethodPrefix + c.operation;
    absl::Status status = c.call(*client_);
    EXPECT_TRUE(status.ok()) << status;
    std::vector<RawServer::Call> calls = server_.Calls();
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls.back().method, method);
    // A default request has no field set and so arrives as zero bytes.
    EXPECT_EQ(calls.back().request, "");
    ASSERT_EQ(invoker_->methods.size(), i + 1);
    EXPECT_EQ(invoker_->methods.back(), method);
  }
}

TEST_F(ImInterfaceStubTest, WorkerSessionRequestArrivesAsSixBytesAndAnEmptyPageIsASuccess) {
  // The server has no script for GetSessions, so the reply is zero bytes, which decodes to an
  // empty page.
  absl::StatusOr<im::RspSessions> page = client_->GetSessions({}, WorkerSessionRequest());
  ASSERT_TRUE(page.ok()) << page.status();
  EXPECT_EQ(page->session_list_size(), 0);
  EXPECT_EQ(page->has_more(), 0u);
  EXPECT_TRUE(page->system_msg().empty());

  std::vector<RawServer::Call> calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/bilibili.im.interface.v1.ImInterface/GetSessions");
  // The same bytes that the wire cases expect, now checked as they arrive at the server.
  EXPECT_EQ(calls[0].request, Bytes(kWorkerSessionRequestBytes));
}

TEST_F(ImInterfaceStubTest, OperationsSharingAReplyTypeDecodeTheSamePage) {
  // The four operations that return RspSessions all get the same full page.
  for (const char* operation : {"GetSessions", "NewSessions", "AckSessions", "GetSpecificSessions"}) {
    server_.Answer(operation, FullSessionPage());
  }
  // The calls run in this order while the vector is built, before any check.
  const std::vector<std::pair<std::string, absl::StatusOr<im::RspSessions>>> pages = {
      {"GetSessions", client_->GetSessions({}, WorkerSessionRequest())},
      {"NewSessions", client_->NewSessions({}, {})},
      {"AckSessions", client_->AckSessions({}, {})},
      {"GetSpecificSessions", client_->GetSpecificSessions({}, {})},
  };
  for (const auto& [operation, page] : pages) {
    SCOPED_TRACE(operation);
    ASSERT_TRUE(page.ok()) << page.status();
    ExpectEveryFieldSetAndNoneUnknown(*page);
    ASSERT_EQ(page->session_list_size(), 2);
    EXPECT_EQ(page->session_list(0).ShortDebugString(), kFullSessionInfoText);
    EXPECT_EQ(page->session_list(1).ShortDebugString(), kFullSessionInfoText);
    EXPECT_EQ(page->has_more(), 1u);
    EXPECT_EQ(page->system_msg().size(), 2u);
    EXPECT_EQ(page->system_msg().at(3), 30);
    // The ten-byte key written as uint64(-2) reads back as the int32 key -2.
    EXPECT_EQ(page->system_msg().at(-2), 20);
  }

  // Builds one message with sender_uid 5 and field 5 set to 1, has_more 1, field 4 set to 9 and an
  // e_infos entry whose first field is "ok". Field 3 is left out.
  const std::string messages = DelimitedField(1, VarintField(1, 5) + VarintField(5, 1)) + VarintField(2, 1) +
                               VarintField(4, 9) + DelimitedField(5, DelimitedField(1, "ok"));
  server_.Answer("SyncFetchSessionMsgs", messages);
  server_.Answer("GroupAssisMsg", messages);
  absl::StatusOr<im::RspSessionMsg> fetched = client_->SyncFetchSessionMsgs({}, {});
  absl::StatusOr<im::RspSessionMsg> assisted = client_->GroupAssisMsg({}, {});
  ASSERT_TRUE(fetched.ok()) << fetched.status();
  ASSERT_TRUE(assisted.ok()) << assisted.status();
  EXPECT_EQ(fetched->ShortDebugString(),
            "messages { sender_uid: 5 msg_type: EN_MSG_TYPE_TEXT } has_more: 1 max_seqno: 9 "
            "e_infos { text: \"ok\" }");
  // Both operations reply with RspSessionMsg, so identical bytes must decode to equal messages.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*fetched, *assisted));
}

TEST_F(ImInterfaceStubTest, EmptyReplyWithItsReservedFieldSetIsASuccess) {
  // The reserved field arrives in the reply. The stub must still succeed and keep it as an unknown
  // field.
  server_.Answer("UpdateAck", Bytes("\x08\x01"));
  absl::StatusOr<im::DummyRsp> reply = client_->UpdateAck({}, {});
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(reply->SerializeAsString(), Bytes("\x08\x01"));
}

TEST_F(ImInterfaceStubTest, FailedCallReturnsItsErrorUnchanged) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
  };
  // Each case re-scripts GetSessions, replacing the previous failure.
  for (const Case& c : std::vector<Case>{{grpc::StatusCode::UNAUTHENTICATED, "access key expired"},
                                         {grpc::StatusCode::PERMISSION_DENIED, "-101"},
                                         {grpc::StatusCode::UNAVAILABLE, "down"}}) {
    SCOPED_TRACE(c.message);
    server_.Fail("GetSessions", grpc::Status(c.code, c.message));
    absl::StatusOr<im::RspSessions> page = client_->GetSessions({}, WorkerSessionRequest());
    ASSERT_FALSE(page.ok());
    // gRPC and absl codes are distinct enum types that share the canonical numbers, so they are
    // compared as ints.
    EXPECT_EQ(static_cast<int>(page.status().code()), static_cast<int>(c.code));
    EXPECT_EQ(page.status().message(), c.message);
  }
}

}  // namespace
