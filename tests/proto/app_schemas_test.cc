// The app-API schemas of request metadata, paging and comments: each file is
// registered whole with the types, numbers and names the platform's app API
// uses; the metadata messages encode to bytes assembled by hand from the wire
// format; and the comment client reaches its operations on a real server.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "absl/status/statusor.h"
#include "proto/bilibili/main/reply/reply.grpc.pb.h"
#include "proto/bilibili/main/reply/reply.pb.h"
#include "proto/bilibili/main/reply/reply_client.h"
#include "proto/bilibili/metadata/device/device.pb.h"
#include "proto/bilibili/metadata/fawkes/fawkes.pb.h"
#include "proto/bilibili/metadata/locale/locale.pb.h"
#include "proto/bilibili/metadata/metadata.pb.h"
#include "proto/bilibili/metadata/network/network.pb.h"
#include "proto/bilibili/pagination/pagination.pb.h"
#include "proto/support/call.h"
#include "support/loopback_server.h"
#include "support/queue_call.h"
#include "support/schema_census.h"
#include "support/wire_cases.h"

namespace {

namespace reply = bilibili::main::community::reply::v1;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using testing_support::Bytes;
using testing_support::CallOnQueue;
using testing_support::Delimited;
using testing_support::ExpectFileCensus;
using testing_support::ExpectWireCases;
using testing_support::FileCensus;
using testing_support::FindFile;
using testing_support::Share;
using testing_support::TypeOf;
using testing_support::WireCase;

// Checks that the request-metadata, paging and comment schemas are registered in the generated
// descriptor pool with the expected files, packages, imports, declaration order, enum values,
// field numbers, oneofs and service methods. A second group serializes messages and compares the
// output against bytes laid out by hand from the protobuf wire format. It also parses hand-laid
// bytes to pin down how unknown fields, open enums, oneofs, packed fields and duplicate map keys
// are handled. The last group starts a loopback gRPC server whose handlers echo request values or
// nest replies to a requested depth. It calls that server through the comment client to check
// method routing and the nesting limit.
constexpr char kReplyFile[] = "proto/bilibili/main/reply/reply.proto";
// Package of the comment file. Tests append "." and a type name to it to form the full names the
// pool lookups need.
constexpr char kReplyPackage[] = "bilibili.main.community.reply.v1";

// Runs one census check per schema file. Each check compares the file's package, its direct
// imports and its counts of declared elements.
TEST(AppSchemaFiles, EachFileIsRegisteredWithItsPackageImportsAndCounts) {
  // Each row gives the path, package, imports, element counts and a trailing total. In every row
  // the total equals messages plus nested messages plus map entries. For the comment file that is
  // 63 + 16 + 6 = 85. The network file's two enums do not add to its total of 1.
  const std::vector<FileCensus> files = {
      {"proto/bilibili/metadata/metadata.proto", "bilibili.metadata", {}, {.messages = 1}, 1},
      {"proto/bilibili/metadata/device/device.proto", "bilibili.metadata.device", {}, {.messages = 1}, 1},
      {"proto/bilibili/metadata/fawkes/fawkes.proto", "bilibili.metadata.fawkes", {}, {.messages = 2}, 2},
      {"proto/bilibili/metadata/locale/locale.proto", "bilibili.metadata.locale", {}, {.messages = 2}, 2},
      {"proto/bilibili/metadata/network/network.proto",
       "bilibili.metadata.network",
       {},
       {.messages = 1, .enums = 2},
       1},
      {"proto/bilibili/pagination/pagination.proto", "bilibili.pagination", {}, {.messages = 4}, 4},
      {kReplyFile,
       kReplyPackage,
       {"google/protobuf/any.proto", "proto/bilibili/pagination/pagination.proto"},
       {.messages = 63, .nested_messages = 16, .maps = 6, .enums = 6, .nested_enums = 4, .oneofs = 3, .methods = 11},
       85},  // 79 messages and 6 map entries
  };
  // Each row is checked on its own, so one failing file does not hide failures in the others.
  for (const FileCensus& file : files) ExpectFileCensus(file);
}

TEST(AppSchemaFiles, CommentMembersMapHoldsMemberValues) {
  const FileDescriptor* file = FindFile(kReplyFile);
  ASSERT_NE(file, nullptr);
  // Protobuf names a map's entry type after the field, with the first letter raised and "Entry"
  // appended. The field spelled menber therefore yields MenberEntry, nested in Content.
  const auto* entry =
      DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(kReplyPackage) + ".Content.MenberEntry");
  ASSERT_NE(entry, nullptr);
  // The entry's value field must resolve to the package-level Member message, not to MemberV2 or
  // to a nested type.
  EXPECT_EQ(entry->map_value()->message_type()->full_name(), std::string(kReplyPackage) + ".Member");
}

// Declaration order fixes each message's path in its file.
TEST(AppSchemaFiles, CommentMessagesStandInDeclarationOrder) {
  // Ordered exactly as message_type(i) returns them. A reordering, insertion or removal in the
  // schema changes the index path of every later message and fails this comparison.
  const std::vector<std::string> top_level = {"Content",
                                              "CursorReply",
                                              "CursorReq",
                                              "DetailListReply",
                                              "DetailListReq",
                                              "MainListReply",
                                              "MainListReq",
                                              "Member",
                                              "ReplyControl",
                                              "ReplyInfo",
                                              "Activity",
                                              "CM",
                                              "Picture",
                                              "Effects",
                                              "Emote",
                                              "LikeInfo",
                                              "Lottery",
                                              "MemberV2",
                                              "Notice",
                                              "Operation",
                                              "OperationTitle",
                                              "QoeInfo",
                                              "QoeScoreItem",
                                              "ReplyCardLabel",
                                              "RichText",
                                              "RichTextNote",
                                              "SubjectControl",
                                              "Topic",
                                              "UpSelection",
                                              "Url",
                                              "Vote",
                                              "ArticleSearchItem",
                                              "AtGroup",
                                              "AtItem",
                                              "AtSearchReply",
                                              "AtSearchReq",
                                              "DialogListReply",
                                              "DialogListReq",
                                              "GoodsSearchItem",
                                              "PGCVideoSearchItem",
                                              "PreviewListReply",
                                              "PreviewListReq",
                                              "ReplyExtra",
                                              "ReplyInfoReply",
                                              "ReplyInfoReq",
                                              "SearchItem",
                                              "SearchItemCursorReply",
                                              "SearchItemCursorReq",
                                              "SearchItemPreHookReply",
                                              "SearchItemPreHookReq",
                                              "SearchItemReply",
                                              "SearchItemReplyExtraInfo",
                                              "SearchItemReq",
                                              "ShareRepliesInfoReq",
                                              "ShareRepliesInfoResp",
                                              "ShareReplyInfo",
                                              "ShareReplyTopic",
                                              "SuggestEmotesReq",
                                              "SuggestEmotesResp",
                                              "UGCVideoSearchItem",
                                              "UserCallbackReply",
                                              "UserCallbackReq",
                                              "VideoSearchItem"};
  const FileDescriptor* file = FindFile(kReplyFile);
  ASSERT_NE(file, nullptr);
  std::vector<std::string> names;
  // Collects the names by index so that the comparison checks the order as well as the set.
  for (int i = 0; i < file->message_type_count(); ++i) names.push_back(file->message_type(i)->name());
  EXPECT_EQ(names, top_level);

  struct Case {
    std::string outer;
    std::vector<std::string> nested;
  };
  // Nested types are also compared in index order. Member and MemberV2 both nest a Region, and
  // each is reached only through its own outer message.
  const std::vector<Case> cases = {
      {"Member", {"Region", "NftInteraction"}},
      {"LikeInfo", {"Item"}},
      {"MemberV2",
       {"Basic", "Official", "Vip", "Garb", "Medal", "Region", "Interaction", "Nft", "Senior", "Contractor"}},
      {"SubjectControl", {"FilterTag"}},
      {"Url", {"Extra"}},
      {"ShareRepliesInfoResp", {"ShareExtra"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outer);
    // Looks the message up by its short name within the file, so the lookup works without the
    // package prefix.
    const Descriptor* outer = file->FindMessageTypeByName(c.outer);
    ASSERT_NE(outer, nullptr);
    std::vector<std::string> nested;
    for (int i = 0; i < outer->nested_type_count(); ++i) nested.push_back(outer->nested_type(i)->name());
    EXPECT_EQ(nested, c.nested);
  }

  // In these two files the declaration order is fixed too. The reply type comes before the request
  // type, and Locale comes before LocaleIds.
  const FileDescriptor* fawkes = FindFile("proto/bilibili/metadata/fawkes/fawkes.proto");
  ASSERT_NE(fawkes, nullptr);
  EXPECT_EQ(fawkes->message_type(0)->name(), "FawkesReply");
  EXPECT_EQ(fawkes->message_type(1)->name(), "FawkesReq");
  const FileDescriptor* locale = FindFile("proto/bilibili/metadata/locale/locale.proto");
  ASSERT_NE(locale, nullptr);
  EXPECT_EQ(locale->message_type(0)->name(), "Locale");
  EXPECT_EQ(locale->message_type(1)->name(), "LocaleIds");
}

TEST(AppSchemaFiles, EnumerationsHoldTheirValuesInOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> values;
  };
  const std::string r = std::string(kReplyPackage) + ".";
  // Pairs are compared in declaration order with their numbers. Nested enums such as
  // Member.RegionType are written with their enclosing message so that the pool finds them by full
  // name.
  const std::vector<Case> cases = {
      {"bilibili.metadata.network.NetworkType",
       {{"NT_UNKNOWN", 0}, {"WIFI", 1}, {"CELLULAR", 2}, {"OFFLINE", 3}, {"OTHERNET", 4}, {"ETHERNET", 5}}},
      {"bilibili.metadata.network.TFType",
       {{"TF_UNKNOWN", 0}, {"U_CARD", 1}, {"U_PKG", 2}, {"C_CARD", 3}, {"C_PKG", 4}, {"T_CARD", 5}, {"T_PKG", 6}}},
      {r + "Member.RegionType", {{"DEFAULT", 0}, {"MAINLAND", 1}, {"GAT", 2}}},
      {r + "Member.ShowStatus", {{"SHOWDEFAULT", 0}, {"ZOOMINMAINLAND", 1}, {"RAW", 2}}},
      {r + "DetailListScene", {{"REPLY", 0}, {"MSG_FEED", 1}, {"NOTIFY", 2}}},
      {r + "Mode", {{"DEFAULT", 0}, {"UNSPECIFIED", 1}, {"MAIN_LIST_TIME", 2}, {"MAIN_LIST_HOT", 3}}},
      {r + "MemberV2.RegionType", {{"DEFAULT", 0}, {"MAINLAND", 1}, {"GAT", 2}}},
      {r + "MemberV2.ShowStatus", {{"SHOWDEFAULT", 0}, {"ZOOMINMAINLAND", 1}, {"RAW", 2}}},
      {r + "SearchItemType", {{"DEFAULT_ITEM_TYPE", 0}, {"GOODS", 1}, {"VIDEO", 2}, {"ARTICLE", 3}}},
      {r + "SearchItemVideoSubType", {{"UGC", 0}, {"PGC", 1}}},
      {r + "UserCallbackAction", {{"Dismiss", 0}}},
      {r + "UserCallbackScene", {{"Insert", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* enumeration = DescriptorPool::generated_pool()->FindEnumTypeByName(c.name);
    ASSERT_NE(enumeration, nullptr);
    std::vector<std::pair<std::string, int>> values;
    for (int i = 0; i < enumeration->value_count(); ++i) {
      // Each enum is read as (name, number) pairs so that both a renumbering and a reordering are
      // caught.
      values.emplace_back(enumeration->value(i)->name(), enumeration->value(i)->number());
    }
    EXPECT_EQ(values, c.values);
  }

  // The two values named DEFAULT live in different scopes.
  const auto* pool = DescriptorPool::generated_pool();
  // Protobuf scopes enum values as siblings of their enum type. Mode's DEFAULT therefore lives
  // directly in the package, while RegionType's DEFAULT lives inside Member.
  const auto* in_package = pool->FindEnumValueByName(r + "DEFAULT");
  ASSERT_NE(in_package, nullptr);
  // The package-scope DEFAULT resolves to Mode. SearchItemType uses DEFAULT_ITEM_TYPE, so the two
  // package-level enums never share that name.
  EXPECT_EQ(in_package->type()->full_name(), r + "Mode");
  const auto* in_member = pool->FindEnumValueByName(r + "Member.DEFAULT");
  ASSERT_NE(in_member, nullptr);
  EXPECT_EQ(in_member->type()->full_name(), r + "Member.RegionType");
}

TEST(AppSchemaFiles, CommentServiceOffersItsElevenOperations) {
  struct Case {
    std::string operation;
    std::string request;
    std::string reply;
  };
  // Listed in the service's method order, because the loop below pairs cases[i] with method(i).
  const std::vector<Case> cases = {
      {"MainList", "MainListReq", "MainListReply"},
      {"DetailList", "DetailListReq", "DetailListReply"},
      {"DialogList", "DialogListReq", "DialogListReply"},
      {"PreviewList", "PreviewListReq", "PreviewListReply"},
      {"SearchItemPreHook", "SearchItemPreHookReq", "SearchItemPreHookReply"},
      {"SearchItem", "SearchItemReq", "SearchItemReply"},
      {"AtSearch", "AtSearchReq", "AtSearchReply"},
      {"ReplyInfo", "ReplyInfoReq", "ReplyInfoReply"},
      {"UserCallback", "UserCallbackReq", "UserCallbackReply"},
      {"ShareRepliesInfo", "ShareRepliesInfoReq", "ShareRepliesInfoResp"},
      {"SuggestEmotes", "SuggestEmotesReq", "SuggestEmotesResp"},
  };
  const FileDescriptor* file = FindFile(kReplyFile);
  ASSERT_NE(file, nullptr);
  // Exactly one service is expected. The method count is asserted before the loop so that cases[i]
  // never reads past the table.
  ASSERT_EQ(file->service_count(), 1);
  const auto& service = *file->service(0);
  EXPECT_EQ(service.full_name(), std::string(kReplyPackage) + ".Reply");
  ASSERT_EQ(service.method_count(), static_cast<int>(cases.size()));
  for (int i = 0; i < service.method_count(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.operation);
    const auto& method = *service.method(i);
    // Builds the gRPC path in its "/package.Service/Method" form. Comparing it against the literal
    // package string also catches a change to the service's full name.
    EXPECT_EQ("/" + service.full_name() + "/" + method.name(),
              "/bilibili.main.community.reply.v1.Reply/" + c.operation);
    EXPECT_EQ(method.input_type()->name(), c.request);
    EXPECT_EQ(method.output_type()->name(), c.reply);
    // Every operation must be unary, with neither the client side nor the server side streaming.
    EXPECT_FALSE(method.client_streaming() || method.server_streaming());
  }
}

TEST(AppSchemaFields, FieldsTheWorkerUsesHaveTheirNumbersAndTypes) {
  struct Case {
    std::string message;
    std::string field;
    int number;
    std::string type;
  };
  const std::string r = std::string(kReplyPackage) + ".";
  // The expected type strings name types of the same package relative to it, such as
  // Member.NftInteraction, and types of other packages by full name. MainListReq.mode and
  // DetailListReq.mode are plain int64, while CursorReq.mode and CursorReply.mode use the Mode
  // enum.
  const std::vector<Case> cases = {
      {"bilibili.metadata.Metadata", "access_key", 1, "string"},
      {"bilibili.metadata.Metadata", "build", 4, "int32"},
      {"bilibili.metadata.Metadata", "buvid", 6, "string"},
      {"bilibili.metadata.Metadata", "platform", 7, "string"},
      {"bilibili.metadata.device.Device", "app_id", 1, "int32"},
      {"bilibili.metadata.device.Device", "build", 2, "int32"},
      {"bilibili.metadata.device.Device", "channel", 7, "string"},
      {"bilibili.metadata.device.Device", "fts", 15, "int64"},
      {"bilibili.metadata.fawkes.FawkesReq", "session_id", 3, "string"},
      {"bilibili.metadata.locale.Locale", "c_locale", 1, "LocaleIds"},
      {"bilibili.metadata.locale.Locale", "timezone", 4, "string"},
      {"bilibili.metadata.network.Network", "type", 1, "NetworkType"},
      {"bilibili.metadata.network.Network", "tf", 2, "TFType"},
      {"bilibili.pagination.FeedPagination", "offset", 2, "string"},
      {"bilibili.pagination.FeedPaginationReply", "next_offset", 1, "string"},
      {r + "MainListReq", "oid", 1, "int64"},
      {r + "MainListReq", "type", 2, "int64"},
      {r + "MainListReq", "mode", 9, "int64"},
      {r + "MainListReq", "pagination", 10, "bilibili.pagination.FeedPagination"},
      {r + "MainListReply", "cursor", 1, "CursorReply"},
      {r + "MainListReply", "replies", 2, "repeated ReplyInfo"},
      {r + "MainListReply", "callbacks", 16, "map<string, int32>"},
      {r + "DetailListReq", "root", 3, "int64"},
      {r + "DetailListReq", "scene", 6, "DetailListScene"},
      {r + "DetailListReq", "mode", 7, "int64"},
      {r + "DetailListReq", "pagination", 8, "bilibili.pagination.FeedPagination"},
      {r + "DetailListReply", "root", 3, "ReplyInfo"},
      {r + "DetailListReply", "pagination_reply", 8, "bilibili.pagination.FeedPaginationReply"},
      {r + "CursorReq", "mode", 4, "Mode"},
      {r + "CursorReply", "next", 1, "int64"},
      {r + "CursorReply", "isBegin", 3, "bool"},
      {r + "CursorReply", "isEnd", 4, "bool"},
      {r + "CursorReply", "mode", 5, "Mode"},
      {r + "ReplyInfo", "replies", 1, "repeated ReplyInfo"},
      {r + "ReplyInfo", "like", 9, "int64"},
      {r + "ReplyInfo", "ctime", 10, "int64"},
      {r + "ReplyInfo", "member_v2", 15, "MemberV2"},
      {r + "Content", "menber", 2, "map<string, Member>"},
      {r + "Content", "at_name_to_mid", 7, "map<string, int64>"},
      {r + "Member", "face", 4, "string"},
      {r + "Member", "nft_interaction", 33, "Member.NftInteraction"},
      {r + "Member.Region", "type", 1, "Member.RegionType"},
      {r + "ReplyControl", "up_like", 2, "bool"},
      {r + "ReplyControl", "sub_reply_entry_text", 20, "string"},
      {r + "ReplyControl", "location", 25, "string"},
      {r + "CM", "source_content", 1, "google.protobuf.Any"},
      {r + "MemberV2.Medal", "level_bg_color", 11, "int64"},
      {r + "MemberV2.Nft", "face", 1, "int32"},
      {r + "MemberV2.Region", "type", 1, "MemberV2.RegionType"},
      {r + "QoeScoreItem", "score", 3, "float"},
      {r + "Picture", "img_width", 2, "double"},
      {r + "PreviewListReply", "upTop", 4, "ReplyInfo"},
      {r + "ReplyInfoReq", "scene", 2, "int32"},
      {r + "UserCallbackReq", "scene", 2, "UserCallbackScene"},
      {r + "SearchItemPreHookReply", "ordered_type", 3, "repeated SearchItemType"},
      {r + "ShareRepliesInfoResp", "extra", 9, "ShareRepliesInfoResp.ShareExtra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + "." + c.field);
    const Descriptor* message = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    // Looks the field up by its declared name. The camel-case names isBegin and isEnd must match
    // as written.
    const FieldDescriptor* field = message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(TypeOf(*field), c.type);
  }

  const auto* pool = DescriptorPool::generated_pool();
  // The schema leaves these numbers unused. The decoding test relies on this when it feeds fields
  // 3 and 10 to check that unknown fields are kept.
  EXPECT_EQ(pool->FindMessageTypeByName(r + "CursorReq")->FindFieldByNumber(3), nullptr);
  EXPECT_EQ(pool->FindMessageTypeByName(r + "MemberV2.Medal")->FindFieldByNumber(10), nullptr);
}

TEST(AppSchemaFields, OneofsGroupTheirMembers) {
  struct Case {
    std::string message;
    std::string oneof;
    std::vector<std::string> members;
  };
  const std::string r = std::string(kReplyPackage) + ".";
  // Members are listed in declaration order within each oneof. RichText's oneof named item has a
  // single member.
  const std::vector<Case> cases = {
      {r + "RichText", "item", {"note"}},
      {r + "SearchItem", "item", {"goods", "video", "article"}},
      {r + "VideoSearchItem", "video_item", {"ugc", "pgc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Descriptor* message = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    const auto* oneof = message->FindOneofByName(c.oneof);
    ASSERT_NE(oneof, nullptr);
    std::vector<std::string> members;
    // Reads the oneof's members by index so that the comparison checks their order too.
    for (int i = 0; i < oneof->field_count(); ++i) members.push_back(oneof->field(i)->name());
    EXPECT_EQ(members, c.members);
  }
}

// The metadata messages as the app-API call context fills them.
bilibili::metadata::Metadata CallMetadata(std::string access_key, std::string buvid) {
  // Sets seven string and int fields. Proto3 leaves out empty strings when serializing, so an
  // empty access_key or buvid adds no bytes.
  bilibili::metadata::Metadata m;
  m.set_access_key(std::move(access_key));
  m.set_mobi_app("android");
  m.set_device("phone");
  m.set_build(7380300);
  m.set_channel("master");
  m.set_buvid(std::move(buvid));
  m.set_platform("android");
  return m;
}

// Holds the same build, buvid and app strings as the call metadata, but Device gives them other
// field numbers. Build is field 2 here and field 4 in Metadata.
bilibili::metadata::device::Device CallDevice(std::string buvid) {
  bilibili::metadata::device::Device d;
  d.set_build(7380300);
  d.set_buvid(std::move(buvid));
  d.set_mobi_app("android");
  d.set_platform("android");
  d.set_device("phone");
  d.set_channel("master");
  return d;
}

// Each case pairs a message with bytes laid out by hand. A tag byte is the field number shifted
// left three bits, ORed with the wire type (0 for varint, 1 for 64-bit, 2 for length-delimited).
// For example, 0x12 is field 2 length-delimited, and 0x07 is the length of "android".
std::vector<WireCase> MetadataWireCases() {
  std::vector<WireCase> cases;
  // build 7380300 is the varint cc ba c2 03.
  cases.push_back({"metadata of the empty account", Share(CallMetadata("", "")),
                   Bytes("\x12\x07"
                         "android"
                         "\x1a\x05"
                         "phone"
                         "\x20\xcc\xba\xc2\x03"
                         "\x2a\x06"
                         "master"
                         "\x3a\x07"
                         "android")});
  // With a non-empty key and buvid, 0x0a "ak" (field 1) and 0x32 "XY" (field 6) appear in
  // field-number order among the other fields.
  cases.push_back({"metadata of an account", Share(CallMetadata("ak", "XY")),
                   Bytes("\x0a\x02"
                         "ak"
                         "\x12\x07"
                         "android"
                         "\x1a\x05"
                         "phone"
                         "\x20\xcc\xba\xc2\x03"
                         "\x2a\x06"
                         "master"
                         "\x32\x02"
                         "XY"
                         "\x3a\x07"
                         "android")});
  // Device tags are 0x10 for build (field 2, varint), 0x1a for buvid (3), 0x22 for mobi_app (4),
  // 0x2a for platform (5), 0x32 for device (6) and 0x3a for channel (7). The empty buvid is left
  // out.
  cases.push_back({"device of the empty account", Share(CallDevice("")),
                   Bytes("\x10\xcc\xba\xc2\x03"
                         "\x22\x07"
                         "android"
                         "\x2a\x07"
                         "android"
                         "\x32\x05"
                         "phone"
                         "\x3a\x06"
                         "master")});
  cases.push_back({"device of an account", Share(CallDevice("XY")),
                   Bytes("\x10\xcc\xba\xc2\x03"
                         "\x1a\x02"
                         "XY"
                         "\x22\x07"
                         "android"
                         "\x2a\x07"
                         "android"
                         "\x32\x05"
                         "phone"
                         "\x3a\x06"
                         "master")});

  // Sets fields 1, 8, 12, 14 and 15, which the call helpers leave unset, so that their numbers are
  // pinned down too.
  bilibili::metadata::device::Device other;
  other.set_app_id(1);
  other.set_brand("b");
  other.set_fp_remote("r");
  other.set_fp("p");
  other.set_fts(1700000000);
  // Field 15 varint gives the tag 15 << 3 = 0x78. The value 1700000000 splits into 7-bit groups 0,
  // 98, 79, 42, 6, giving the bytes 80 e2 cf aa 06.
  cases.push_back({"device fields the calls leave unset", Share(other),
                   Bytes("\x08\x01"
                         "\x42\x01"
                         "b"
                         "\x62\x01"
                         "r"
                         "\x72\x01"
                         "p"
                         "\x78\x80\xe2\xcf\xaa\x06")});

  bilibili::metadata::fawkes::FawkesReq fawkes;
  fawkes.set_appkey("android64");
  fawkes.set_env("prod");
  // Appkey is field 1 and env is field 2. 0x09 and 0x04 are the lengths of the two strings.
  cases.push_back({"fawkes request", Share(fawkes),
                   Bytes("\x0a\x09"
                         "android64"
                         "\x12\x04"
                         "prod")});

  bilibili::metadata::fawkes::FawkesReply fawkes_reply;
  fawkes_reply.set_config("c");
  fawkes_reply.set_ff("f");
  cases.push_back({"fawkes reply", Share(fawkes_reply),
                   Bytes("\x0a\x01"
                         "c"
                         "\x12\x01"
                         "f")});

  bilibili::metadata::locale::Locale locale;
  locale.set_timezone("Asia/Shanghai");
  // Timezone is field 4, so its tag is 0x22. 0x0d = 13 is the length of "Asia/Shanghai".
  cases.push_back({"locale with the time zone alone", Share(locale),
                   Bytes("\x22\x0d"
                         "Asia/Shanghai")});

  bilibili::metadata::locale::Locale full_locale;
  full_locale.mutable_c_locale()->set_language("zh");
  full_locale.mutable_c_locale()->set_region("CN");
  full_locale.mutable_s_locale()->set_script("Hans");
  full_locale.set_sim_code("1");
  // Nested messages are length-delimited with their own inner tags. c_locale is 0x0a with length
  // 8, holding language (field 1) and region (field 3). s_locale is 0x12 with length 6, holding
  // script (field 2). sim_code is field 3 at the top level.
  cases.push_back({"locale with both locale ids", Share(full_locale),
                   Bytes("\x0a\x08"
                         "\x0a\x02"
                         "zh"
                         "\x1a\x02"
                         "CN"
                         "\x12\x06"
                         "\x12\x04"
                         "Hans"
                         "\x1a\x01"
                         "1")});

  bilibili::metadata::network::Network network;
  network.set_type(bilibili::metadata::network::WIFI);
  // WIFI is 1 in NetworkType, giving field 1 varint 1.
  cases.push_back({"network on wifi", Share(network), Bytes("\x08\x01")});

  bilibili::metadata::network::Network full_network;
  full_network.set_type(bilibili::metadata::network::ETHERNET);
  full_network.set_tf(bilibili::metadata::network::T_PKG);
  full_network.set_oid("x");
  // ETHERNET is 5 and T_PKG is 6, matching the numbers checked in the enum test. oid is field 3, a
  // string.
  cases.push_back({"network with every field", Share(full_network),
                   Bytes("\x08\x05"
                         "\x10\x06"
                         "\x1a\x01"
                         "x")});
  return cases;
}

TEST(AppSchemaWire, MetadataMessagesMatchHandAssembledBytes) { ExpectWireCases(MetadataWireCases()); }

TEST(AppSchemaWire, ListRequestsCarryTheirPagingAndPlainMode) {
  reply::MainListReq main;
  main.set_oid(123);
  main.set_type(17);
  main.set_mode(2);
  main.mutable_pagination()->set_offset("o");
  // oid 123 = 0x7b and type 17 = 0x11 fit in one varint byte each. mode is field 9 (tag 0x48).
  // pagination is field 10 (tag 0x52) with length 3, holding offset as field 2 (0x12).
  EXPECT_EQ(main.SerializeAsString(), Bytes("\x08\x7b"
                                            "\x10\x11"
                                            "\x48\x02"
                                            "\x52\x03\x12\x01"
                                            "o"));

  reply::DetailListReq detail;
  detail.set_oid(123);
  detail.set_type(17);
  // 1001 needs two varint bytes: 1001 = 7 × 128 + 105, giving e9 07.
  detail.set_root(1001);
  detail.set_mode(2);
  // Calling mutable_pagination() alone marks the submessage present. It is then written as field 8
  // with length 0 even though nothing inside it is set.
  detail.mutable_pagination();
  EXPECT_EQ(detail.SerializeAsString(), Bytes("\x08\x7b"
                                              "\x10\x11"
                                              "\x18\xe9\x07"
                                              "\x38\x02"
                                              "\x42\x00"))
      << "an empty offset still sends the pagination field";

  reply::CursorReq cursor;
  cursor.set_mode(reply::MAIN_LIST_TIME);
  // MAIN_LIST_TIME is 2 and mode is field 4 of CursorReq, giving 0x20 0x02.
  EXPECT_EQ(cursor.SerializeAsString(), Bytes("\x20\x02"));
}

std::vector<WireCase> CommentWireCases() {
  std::vector<WireCase> cases;

  reply::MemberV2::Medal medal;
  medal.set_level_bg_color(1);
  // level_bg_color is field 11, so its tag is 11 << 3 = 0x58. Field 10 does not exist.
  cases.push_back({"medal colour after the gap at 10", Share(medal), Bytes("\x58\x01")});

  reply::RichText note;
  // Selecting the note member of the oneof writes it even when empty: field 1 with length 0. A
  // RichText with no member set encodes to nothing.
  note.mutable_note();
  cases.push_back({"rich text with an empty note", Share(note), Bytes("\x0a\x00")});
  cases.push_back({"rich text without item", Share(reply::RichText()), ""});

  reply::SearchItemPreHookReply hook;
  hook.add_ordered_type(reply::GOODS);
  hook.add_ordered_type(reply::VIDEO);
  hook.add_ordered_type(reply::ARTICLE);
  // Repeated enums in proto3 are packed. All three values go into one field-3 record of length 3
  // instead of three tagged values.
  cases.push_back({"ordered types packed", Share(hook), Bytes("\x1a\x03\x01\x02\x03")});

  reply::ShareRepliesInfoReq share;
  share.add_rpids(1);
  share.add_rpids(2);
  // Repeated integers are packed the same way: field 1, length 2, values 1 and 2.
  cases.push_back({"rpids packed", Share(share), Bytes("\x0a\x02\x01\x02")});

  reply::UserCallbackReq callback;
  callback.set_scene(reply::Insert);
  callback.set_action(reply::Dismiss);
  // Insert and Dismiss are both 0, the proto3 default. Zero scalars and enums are not written, so
  // the message encodes to nothing.
  cases.push_back({"callback of the zero scene and action", Share(callback), ""});
  cases.push_back({"callback reply", Share(reply::UserCallbackReply()), ""});

  reply::VideoSearchItem video;
  video.set_type(reply::UGC);
  video.mutable_ugc();
  // type UGC is 0 and is left out. Only the empty ugc member of the oneof appears, as field 2 with
  // length 0.
  cases.push_back({"ugc video", Share(video), Bytes("\x12\x00")});

  reply::Picture picture;
  picture.set_img_width(1080.5);
  // A double is wire type 1, so field 2 gives the tag 0x11. It is followed by the eight
  // little-endian bytes of the IEEE 754 value 1080.5.
  cases.push_back({"picture width keeps its fraction", Share(picture), Bytes("\x11\x00\x00\x00\x00\x00\xe2\x90\x40")});
  return cases;
}

TEST(AppSchemaWire, CommentMessagesMatchHandAssembledBytes) { ExpectWireCases(CommentWireCases()); }

TEST(AppSchemaWire, CommentDecodingKeepsWhatTheSchemaDoesNotName) {
  // Field 3 is not declared in CursorReq.
  reply::CursorReq cursor;
  // The undeclared field 3 is kept as unknown data rather than being dropped or failing the parse.
  ASSERT_TRUE(cursor.ParseFromString(Bytes("\x18\x05\x20\x02")));
  EXPECT_EQ(cursor.mode(), reply::MAIN_LIST_TIME);
  // Known fields are written first in number order, then unknown fields. The unknown field 3
  // therefore moves after mode.
  EXPECT_EQ(cursor.SerializeAsString(), Bytes("\x20\x02\x18\x05"));

  // Field 10 is not declared in MemberV2.Medal.
  reply::MemberV2::Medal medal;
  ASSERT_TRUE(medal.ParseFromString(Bytes("\x50\x07\x58\x01")));
  EXPECT_EQ(medal.level_bg_color(), 1);
  // The unknown field 10 is re-emitted after the known field 11, the same ordering as for
  // CursorReq.
  EXPECT_EQ(medal.SerializeAsString(), Bytes("\x58\x01\x50\x07"));

  // A mode that Mode does not declare.
  reply::CursorReply reply_cursor;
  // Mode is an open proto3 enum, so the undeclared value 7 is stored as is.
  ASSERT_TRUE(reply_cursor.ParseFromString(Bytes("\x28\x07")));
  EXPECT_EQ(static_cast<int>(reply_cursor.mode()), 7);
  // The raw value 7 survives a round trip unchanged.
  EXPECT_EQ(reply_cursor.SerializeAsString(), Bytes("\x28\x07"));

  // Ordered types sent one by one.
  reply::SearchItemPreHookReply hook;
  // Parsers must accept repeated enums in unpacked form as well. Here three separate field-3
  // varints become three elements.
  ASSERT_TRUE(hook.ParseFromString(Bytes("\x18\x01\x18\x02\x18\x03")));
  ASSERT_EQ(hook.ordered_type_size(), 3);
  EXPECT_EQ(hook.ordered_type(2), reply::ARTICLE);

  // goods (2) then video (3): the later member of item wins.
  reply::SearchItem item;
  // Field 2 (goods, length 2, with an inner field 1) comes first and field 3 (video, length 0)
  // second. Parsing video clears goods.
  ASSERT_TRUE(item.ParseFromString(Bytes("\x12\x02\x08\x01\x1a\x00")));
  EXPECT_EQ(item.item_case(), reply::SearchItem::kVideo);
  EXPECT_FALSE(item.has_goods());

  // One emote key twice keeps the last value.
  reply::Content content;
  // Each record is field 3 with length 7 and holds one map entry: key "k" and an Emote value with
  // its field 1 set to 1, then to 2.
  ASSERT_TRUE(
      content.ParseFromString(Bytes("\x1a\x07\x0a\x01k\x12\x02\x08\x01"
                                    "\x1a\x07\x0a\x01k\x12\x02\x08\x02")));
  // Duplicate keys collapse into one entry whose value comes from the last record, so field 1
  // reads 2.
  ASSERT_EQ(content.emote().size(), 1u);
  EXPECT_EQ(content.emote().at("k").size(), 2);
}

TEST(AppSchemaWire, TextFormNamesFieldsAsDeclared) {
  reply::Content content;
  (*content.mutable_menber())["a"].set_mid(1);
  // Text form uses the field name as declared, misspelling included.
  EXPECT_NE(content.ShortDebugString().find("menber"), std::string::npos) << content.ShortDebugString();

  reply::CursorReply cursor;
  cursor.set_isbegin(true);
  cursor.set_isend(true);
  const std::string text = cursor.ShortDebugString();
  // The camel-case field names appear in text form exactly as declared, while the C++ accessors
  // are lower-cased.
  EXPECT_NE(text.find("isBegin: true"), std::string::npos) << text;
  EXPECT_NE(text.find("isEnd: true"), std::string::npos) << text;

  reply::MainListReq main;
  main.set_mode(2);
  // Because MainListReq.mode is int64, text form prints the number rather than an enum value name.
  EXPECT_EQ(main.ShortDebugString(), "mode: 2") << "a plain number, not a value of Mode";

  reply::MainListReply empty;
  // Reading an unset submessage returns its defaults, with no null check needed.
  EXPECT_FALSE(empty.cursor().isend());
  EXPECT_EQ(empty.cursor().next(), 0);
  EXPECT_EQ(empty.replies_size(), 0);
}

// One comment with every field the comment collector reads, and one
// sub-reply (id 5) in its replies.
const std::string kComment = Bytes(
    "\x0a\x02\x10\x05"          // replies: [{id 5}]
    "\x10\xe9\x07"              // id 1001
    "\x18\x7b"                  // oid 123
    "\x20\x11"                  // type 17
    "\x28\x08"                  // mid 8
    "\x30\x0a"                  // root 10
    "\x38\x0b"                  // parent 11
    "\x40\x0c"                  // dialog 12
    "\x48\x0d"                  // like 13
    "\x50\x80\xb5\xed\xa5\x06"  // ctime 1690000000
    "\x62\x04\x0a\x02"
    "hi"  // content.message
    "\x6a\x0b\x12\x03"
    "bob"
    "\x22\x01"
    "f"                 // member.name, member.face
    "\x8a\x02\x00"      //   member.nft_interaction, present and empty
    "\x72\x0b\x10\x01"  // reply_control.up_like
    "\xa2\x01\x01"
    "x"  //   reply_control.sub_reply_entry_text
    "\xca\x01\x02"
    "IP");  //   reply_control.location

// Checks every field kComment sets, including the presence of the empty nft_interaction and the
// single sub-reply with id 5. Both list-reply checks below run it on their decoded comments.
void ExpectComment(const reply::ReplyInfo& info) {
  EXPECT_EQ(info.id(), 1001);
  EXPECT_EQ(info.oid(), 123);
  EXPECT_EQ(info.type(), 17);
  EXPECT_EQ(info.mid(), 8);
  EXPECT_EQ(info.root(), 10);
  EXPECT_EQ(info.parent(), 11);
  EXPECT_EQ(info.dialog(), 12);
  EXPECT_EQ(info.like(), 13);
  EXPECT_EQ(info.ctime(), 1690000000);
  EXPECT_EQ(info.content().message(), "hi");
  EXPECT_EQ(info.member().name(), "bob");
  EXPECT_EQ(info.member().face(), "f");
  EXPECT_TRUE(info.member().has_nft_interaction());
  EXPECT_TRUE(info.reply_control().up_like());
  EXPECT_EQ(info.reply_control().sub_reply_entry_text(), "x");
  EXPECT_EQ(info.reply_control().location(), "IP");
  ASSERT_EQ(info.replies_size(), 1);
  EXPECT_EQ(info.replies(0).id(), 5);
}

TEST(AppSchemaWire, ListRepliesDecodeTheFieldsTheCollectorReads) {
  reply::MainListReply main;
  // The cursor is field 1 with length 6: next = 5 (field 1), isBegin (field 3) and isEnd (field
  // 4). The comment goes in as field 2, replies, wrapped by Delimited with tag 0x12.
  ASSERT_TRUE(main.ParseFromString(Bytes("\x0a\x06\x08\x05\x18\x01\x20\x01") + Delimited('\x12', kComment)));
  EXPECT_EQ(main.cursor().next(), 5);
  EXPECT_TRUE(main.cursor().isbegin());
  EXPECT_TRUE(main.cursor().isend());
  ASSERT_EQ(main.replies_size(), 1);
  ExpectComment(main.replies(0));

  reply::DetailListReply detail;
  // Here the comment is field 3, root (tag 0x1a). pagination_reply is field 8 with length 5,
  // holding next_offset "n:2" as field 1.
  ASSERT_TRUE(detail.ParseFromString(Bytes("\x0a\x02\x20\x01") + Delimited('\x1a', kComment) +
                                     Bytes("\x42\x05\x0a\x03"
                                           "n:2")));
  EXPECT_TRUE(detail.cursor().isend());
  ExpectComment(detail.root());
  EXPECT_EQ(detail.pagination_reply().next_offset(), "n:2");
}

// A comment service on loopback that answers the operations whose names are
// also message names, and MainList with replies nested as deep as asked
// (the request's oid gives the number of levels, the reply counting as 1).
class CommentService final : public reply::Reply::Service {
  // Builds one chain of nested replies whose depth, counting the reply itself as level 1, equals
  // the request's oid.
  grpc::Status MainList(grpc::ServerContext*, const reply::MainListReq* request,
                        reply::MainListReply* answer) override {
    // An oid of 0 or 1, or a negative one, returns an empty reply, which counts as one level.
    if (request->oid() < 2) return grpc::Status::OK;
    reply::ReplyInfo* level = answer->add_replies();
    // For oid 4 the first reply is level 2, and the loop runs for i = 2 and 3, adding levels 3 and
    // 4.
    for (int64_t i = 2; i < request->oid(); ++i) level = level->add_replies();
    return grpc::Status::OK;
  }
  grpc::Status ReplyInfo(grpc::ServerContext*, const reply::ReplyInfoReq* request,
                         reply::ReplyInfoReply* answer) override {
    // Echoes rpid into the reply's id so the test can tell that the ReplyInfo method, rather than
    // the message of the same name, handled the call.
    answer->mutable_reply()->set_id(request->rpid());
    return grpc::Status::OK;
  }
  grpc::Status SearchItem(grpc::ServerContext*, const reply::SearchItemReq* request,
                          reply::SearchItemReply* answer) override {
    // Echoes the keyword into one item's url for the same reason.
    answer->add_items()->set_url(request->keyword());
    return grpc::Status::OK;
  }
};

// Each test gets its own service, server and client. Members are built in declaration order: the
// server needs the service, and the client needs the server's channel, so their order must not
// change.
class CommentClientTest : public testing::Test {
 protected:
  // Stops a test before any call when the loopback server failed to start.
  void SetUp() override { ASSERT_TRUE(server_.started()); }

  // Sends a MainList request whose oid asks the service for the given number of nesting levels.
  absl::StatusOr<rpc::Decoded<reply::MainListReply>> MainList(int levels) {
    reply::MainListReq request;
    request.set_oid(levels);
    return CallOnQueue(client_, &reply::ReplyClient::MainList, request);
  }

  // Counts levels the same way the service builds them. An empty reply is 1, the first reply is 2,
  // and each further first child adds 1.
  static int Levels(const reply::MainListReply& answer) {
    if (answer.replies_size() == 0) return 1;
    int levels = 2;
    // Follows only replies(0) at each level, which is the single chain the service builds.
    for (const reply::ReplyInfo* r = &answer.replies(0); r->replies_size() > 0; r = &r->replies(0)) ++levels;
    return levels;
  }

  CommentService service_;
  testing_support::LoopbackServer server_{service_};
  reply::ReplyClient client_{rpc::Connection{server_.channel()}};
};

TEST_F(CommentClientTest, OperationsNamedLikeMessagesReachTheirMethods) {
  reply::ReplyInfoReq info_request;
  info_request.set_rpid(77);
  absl::StatusOr<rpc::Decoded<reply::ReplyInfoReply>> info =
      CallOnQueue(client_, &reply::ReplyClient::ReplyInfo, info_request);
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ((*info)->reply().id(), 77);

  reply::SearchItemReq search_request;
  search_request.set_keyword("k");
  absl::StatusOr<rpc::Decoded<reply::SearchItemReply>> search =
      CallOnQueue(client_, &reply::ReplyClient::SearchItem, search_request);
  ASSERT_TRUE(search.ok()) << search.status();
  ASSERT_EQ((*search)->items_size(), 1);
  EXPECT_EQ((*search)->items(0).url(), "k");
}

TEST_F(CommentClientTest, CommentsNestedTenThousandLevelsDecode) {
  // At the limit the call succeeds, and the test expects exactly 10000 levels back.
  absl::StatusOr<rpc::Decoded<reply::MainListReply>> answer = MainList(schema::kMaxNestedLevels);
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(Levels(**answer), 10000);
}

TEST_F(CommentClientTest, CommentsNestedOneLevelMoreFailTheCall) {
  // One level past the limit must fail the whole call with kInternal and the client's reply-decode
  // message, not return a partial result.
  absl::StatusOr<rpc::Decoded<reply::MainListReply>> answer = MainList(schema::kMaxNestedLevels + 1);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(answer.status().message(), rpc::kReplyDecodeError);
}

}  // namespace
