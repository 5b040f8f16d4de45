// The dynamic-feed schema and the schemas it imports, as registered in the
// generated pool: each file whole, its messages in their families and in the
// peer's declaration order, its enumerations, its oneofs and its service,
// and the irregular numbers, names and types the platform uses. A mistyped
// field number or type would decode the platform's replies silently wrong.
//
// Only the generated pool is used here; the generated headers of the feed
// schema are large, and its wire form is tested in dynamic_wire_test.cc.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "absl/strings/ascii.h"
#include "support/schema_census.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::OneofDescriptor;
using testing_support::ExpectFileCensus;
using testing_support::FileCensus;
using testing_support::FindFile;
using testing_support::TypeOf;

// The name under which the generated pool registers the feed schema; FindFile looks files up by
// this path.
constexpr char kDynamicFile[] = "proto/bilibili/app/dynamic/dynamic/dynamic.proto";
constexpr char kPackage[] = "bilibili.app.dynamic.v2";

// Every test reaches the feed file through here, so a missing registration shows as a failed
// expectation naming the lookup.
const FileDescriptor& DynamicFile() {
  const FileDescriptor* file = FindFile(kDynamicFile);
  EXPECT_NE(file, nullptr);
  return *file;
}

// Takes a name below kPackage; nested types use their dotted path, so "Paragraph.ListFormat" is
// looked up as kPackage + ".Paragraph.ListFormat". Returns null when the pool has no such message.
const Descriptor* Message(const std::string& name) {
  return DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(kPackage) + "." + name);
}

// Every message type of a file at every level, map entries left out, in
// declaration order with nested types after their outer message.
std::vector<const Descriptor*> AllMessages(const FileDescriptor& file) {
  std::vector<const Descriptor*> all;
  // A lambda cannot name itself, so it receives itself as `self` to recurse. A map entry is
  // dropped before its nested types are visited, so nothing under it is listed.
  auto add = [&](auto& self, const Descriptor& message) -> void {
    if (message.options().map_entry()) return;
    all.push_back(&message);
    for (int i = 0; i < message.nested_type_count(); ++i) self(self, *message.nested_type(i));
  };
  for (int i = 0; i < file.message_type_count(); ++i) add(add, *file.message_type(i));
  return all;
}

// Enumerations declared at file level come first, then those nested in each message in AllMessages
// order. Enumerations inside map entries are therefore never collected.
std::vector<const EnumDescriptor*> AllEnums(const FileDescriptor& file) {
  std::vector<const EnumDescriptor*> all;
  for (int i = 0; i < file.enum_type_count(); ++i) all.push_back(file.enum_type(i));
  for (const Descriptor* message : AllMessages(file)) {
    for (int i = 0; i < message->enum_type_count(); ++i) all.push_back(message->enum_type(i));
  }
  return all;
}

// A message's name below the package ("Paragraph.ListFormat").
std::string ShortName(const Descriptor& message) {
  // Drops the package and the dot after it. With a package of 23 characters,
  // "<package>.Paragraph.ListFormat" is cut from character 24 and gives "Paragraph.ListFormat".
  return message.full_name().substr(message.file()->package().size() + 1);
}

// Compares lower-cased copies. "AdParam" therefore sorts after "AdditionArticle", although byte
// order would put it first because 'P' comes before 'd'. Names equal apart from case compare as
// not less.
bool LessIgnoringCase(const std::string& a, const std::string& b) {
  return absl::AsciiStrToLower(a) < absl::AsciiStrToLower(b);
}

TEST(DynamicSchemaFiles, EachFileIsRegisteredWithItsPackageImportsAndCounts) {
  // In every row the last number equals messages plus nested messages plus maps. For the feed file
  // that is 349 + 3 + 3 = 355.
  const std::vector<FileCensus> files = {
      {"proto/bilibili/app/middleware/preload/preload.proto",
       "bilibili.app.archive.middleware.v1",
       {},
       {.messages = 1},
       1},
      {"proto/bilibili/dagw/common/common.proto",
       "bilibili.dagw.component.avatar.common",
       {},
       {.messages = 10, .nested_enums = 1, .oneofs = 1},
       10},
      {"proto/bilibili/dagw/plugin/plugin.proto",
       "bilibili.dagw.component.avatar.v1.plugin",
       {"proto/bilibili/dagw/common/common.proto"},
       {.messages = 10},
       10},
      {"proto/bilibili/dagw/avatar/avatar.proto",
       "bilibili.dagw.component.avatar.v1",
       {"proto/bilibili/dagw/common/common.proto", "proto/bilibili/dagw/plugin/plugin.proto"},
       {.messages = 10, .maps = 2, .oneofs = 2},
       12},
      {kDynamicFile,
       kPackage,
       {"google/protobuf/any.proto", "proto/bilibili/app/middleware/preload/preload.proto",
        "proto/bilibili/dagw/avatar/avatar.proto"},
       {.messages = 349, .nested_messages = 3, .maps = 3, .enums = 68, .nested_enums = 5, .oneofs = 16, .methods = 56},
       355},
  };
  for (const FileCensus& census : files) {
    const FileDescriptor* file = ExpectFileCensus(census);
    ASSERT_NE(file, nullptr);
    SCOPED_TRACE(census.file);
    // Beyond the census counts, every message of every listed file is checked for ranges and
    // optional scalars.
    for (const Descriptor* message : AllMessages(*file)) {
      EXPECT_EQ(message->extension_range_count(), 0) << message->full_name();
      EXPECT_EQ(message->reserved_range_count(), 0) << message->full_name();
      for (int i = 0; i < message->field_count(); ++i) {
        const FieldDescriptor& field = *message->field(i);
        // A message-typed field always has presence, so it is exempt. A scalar with presence
        // outside a real oneof is an explicitly optional one, proto3 `optional` included, because
        // its synthetic oneof is not real. Each such field is reported.
        EXPECT_FALSE(field.has_presence() && field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE &&
                     field.real_containing_oneof() == nullptr)
            << field.full_name() << " is a scalar with presence outside a oneof";
      }
    }
  }
}

// The messages of the feed schema fall into families, each a run of the
// declaration order from `first` to `last` less the messages of other
// families that stand among them, plus members standing elsewhere.
TEST(DynamicSchemaMessages, FamiliesHoldTheirMessagesAndPartitionTheFile) {
  // `first` and `last` bound a run of top-level names in declaration order; both empty means the
  // family has no run and consists of `also` alone. `besides` lists names inside the run that
  // belong to other families. `also` adds members found outside the run, nested ones included.
  struct Family {
    std::string name;
    std::string first;
    std::string last;
    std::vector<std::string> besides;
    std::vector<std::string> also;
    int count;
    // Of these, the messages that can stand inside a DynSpace reply (the
    // reply itself included).
    int reachable;
  };
  // For example, "video-feed cards and small pieces" takes the run from CardParagraph to Dimension
  // and leaves out Description. That yields 13 members, of which 8 can stand in a DynSpace reply.
  const std::vector<Family> families = {
      {"space page",
       "",
       "",
       {},
       {"Description", "DynamicItem", "DynSpaceReq", "DynSpaceRsp", "Extend", "Module", "ModuleAuthor", "ModuleDesc",
        "ModuleOpusSummary", "Paragraph", "TextNode", "TextParagraph", "UserInfo"},
       13,
       12},
      {"additional cards", "AdditionalActSkin", "AdParam", {}, {}, 25, 24},
      {"campus", "AlumniDynamicsReply", "CampusTopicRcmdFeedReq", {}, {}, 49, 0},
      {"video-feed cards and small pieces", "CardParagraph", "Dimension", {"Description"}, {}, 13, 8},
      {"feed operations",
       "DynAdditionCommonFollowReply",
       "DynVoteReq",
       {"DynamicItem", "DynSpaceReq", "DynSpaceRsp"},
       {},
       45,
       1},
      {"emotes, extensions, interactions, likes and links",
       "EmojiSizeSpec",
       "MatchTeam",
       {"Extend"},
       {"MixUpListItem", "MixUpListLiveItem"},
       45,
       29},
      {"content modules", "MdlDynApplet", "MdlDynUGCSeason", {}, {"ModuleDynamic"}, 22, 22},
      {"module kinds",
       "ModuleAd",
       "ModuleTopTag",
       {"ModuleAuthor", "ModuleDesc", "ModuleDynamic", "ModuleOpusSummary"},
       {},
       36,
       35},
      {"user marks, official feeds and paragraph formats",
       "Nameplate",
       "Popup",
       {"Paragraph"},
       {"Paragraph.ListFormat", "Paragraph.ParagraphFormat"},
       27,
       14},
      {"recommendations, reposts, searches and stories", "RcmdArchive", "SubscribeCampusReq", {}, {}, 32, 5},
      {"three-point menu, topics, badges and words",
       "TextWithPriority",
       "WordNode",
       {"UserInfo"},
       {"WordNode.WordNodeStyle"},
       45,
       28},
  };

  const FileDescriptor& file = DynamicFile();
  std::vector<std::string> order;
  // Top-level names only, so nested messages join a family only through `also`.
  for (int i = 0; i < file.message_type_count(); ++i) order.push_back(file.message_type(i)->name());

  // What a DynSpace reply can hold.
  std::set<std::string> reachable;
  // A depth-first walk over message-typed fields. insert returns false for a message already seen,
  // which ends the walk at self-holding types such as DynTab. Map fields lead through their entry
  // type to the value type, so entries enter the set too, but no family lists them.
  std::vector<const Descriptor*> todo = {Message("DynSpaceRsp")};
  ASSERT_NE(todo.back(), nullptr);
  while (!todo.empty()) {
    const Descriptor* message = todo.back();
    todo.pop_back();
    // The set holds full names, and members are matched against it by full name below.
    if (!reachable.insert(message->full_name()).second) continue;
    for (int i = 0; i < message->field_count(); ++i) {
      const Descriptor* type = message->field(i)->message_type();
      if (type != nullptr) todo.push_back(type);
    }
  }

  std::map<std::string, int> families_of;
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> members;
    if (!f.first.empty()) {
      auto first = std::find(order.begin(), order.end(), f.first);
      auto last = std::find(order.begin(), order.end(), f.last);
      ASSERT_NE(first, order.end());
      ASSERT_NE(last, order.end());
      ASSERT_LE(first, last);
      // The run includes both ends; `last` is reached because `first` was asserted not to lie
      // after it.
      for (auto it = first; it <= last; ++it) {
        if (std::find(f.besides.begin(), f.besides.end(), *it) == f.besides.end()) members.push_back(*it);
      }
      for (const std::string& name : f.besides) {
        // A `besides` name that does not stand in the run is reported, since leaving it out there
        // would exclude nothing.
        EXPECT_NE(std::find(first, last + 1, name), last + 1) << name << " stands among the family";
      }
    }
    members.insert(members.end(), f.also.begin(), f.also.end());
    EXPECT_EQ(static_cast<int>(members.size()), f.count);
    int reached = 0;
    for (const std::string& name : members) {
      // Counts how many families name each message; the check after the loop wants exactly one for
      // each.
      ++families_of[name];
      const Descriptor* message = Message(name);
      ASSERT_NE(message, nullptr) << name;
      // count on a set gives 0 or 1, so `reached` is the number of members the DynSpace reply can
      // hold.
      reached += reachable.count(message->full_name());
    }
    EXPECT_EQ(reached, f.reachable);
  }

  // Every message of the file belongs to exactly one family.
  const std::vector<const Descriptor*> all = AllMessages(file);
  // 352 is 349 top-level plus 3 nested messages, map entries excluded.
  EXPECT_EQ(all.size(), 352u);
  // operator[] inserts a zero for a message no family names, so such a message fails here and also
  // grows the map.
  for (const Descriptor* message : all) EXPECT_EQ(families_of[ShortName(*message)], 1) << ShortName(*message);
  // With every message of `all` mapped to 1, equal sizes leave no room for a family name that is
  // not a message of the file.
  EXPECT_EQ(families_of.size(), all.size());
}

// Declaration order fixes each message's index in the file.
TEST(DynamicSchemaMessages, StandInAlphabeticalOrderRegardlessOfCase) {
  const FileDescriptor& file = DynamicFile();
  std::vector<std::string> order;
  for (int i = 0; i < file.message_type_count(); ++i) order.push_back(file.message_type(i)->name());
  // The check is strict, so it also fails on two names that differ only in case.
  for (size_t i = 1; i < order.size(); ++i) {
    EXPECT_TRUE(LessIgnoringCase(order[i - 1], order[i])) << order[i - 1] << " before " << order[i];
  }
  // Places where case-sensitive order would differ.
  struct Case {
    std::string name;
    int index;
  };
  // Each listed index is a place where byte order and case-blind order part. For example,
  // "AdParam" at 24 comes after "AdditionArticle" at 6.
  for (const Case& c : std::vector<Case>{{"AdditionalActSkin", 0},
                                         {"AdditionArticle", 6},
                                         {"AdParam", 24},
                                         {"DynamicItem", 95},
                                         {"DynSpaceReq", 121},
                                         {"MixUpListItem", 201},
                                         {"Module", 203},
                                         {"WordNode", 348}}) {
    ASSERT_LT(c.index, file.message_type_count());
    EXPECT_EQ(file.message_type(c.index)->name(), c.name);
  }

  struct Nested {
    std::string outer;
    std::vector<std::string> messages;
    std::vector<std::string> enums;
  };
  // Nested messages and enumerations are compared in declaration order, not as sets, and the map
  // entry types ItemsEntry and HistoryReportEntry count here.
  const std::vector<Nested> nested = {
      {"Paragraph", {"ListFormat", "ParagraphFormat"}, {"ParagraphAlign", "ParagraphType"}},
      {"WordNode", {"WordNodeStyle"}, {}},
      {"ModuleButtom", {}, {"InteractionIcon"}},
      {"PicParagraph", {}, {"PicParagraphStyle"}},
      {"TextNode", {}, {"TextNodeType"}},
      {"Extend", {"HistoryReportEntry"}, {}},
      {"DynServerDetailsReply", {"ItemsEntry"}, {}},
      {"DynSpaceSearchDetailsReply", {"ItemsEntry"}, {}},
  };
  for (const Nested& n : nested) {
    SCOPED_TRACE(n.outer);
    const Descriptor* outer = Message(n.outer);
    ASSERT_NE(outer, nullptr);
    std::vector<std::string> messages, enums;
    for (int i = 0; i < outer->nested_type_count(); ++i) messages.push_back(outer->nested_type(i)->name());
    for (int i = 0; i < outer->enum_type_count(); ++i) enums.push_back(outer->enum_type(i)->name());
    EXPECT_EQ(messages, n.messages);
    EXPECT_EQ(enums, n.enums);
  }
}

TEST(DynamicSchemaEnums, StandInTheFilesOrderWithGaplessValues) {
  const FileDescriptor& file = DynamicFile();
  std::vector<std::string> order;
  for (int i = 0; i < file.enum_type_count(); ++i) order.push_back(file.enum_type(i)->name());
  // The 68 enumerations declared at file level; nested ones are checked below through AllEnums.
  ASSERT_EQ(order.size(), 68u);
  // Alphabetical regardless of case, but for CampusRcmdReqFrom, which stands
  // right after CampusEntryType.
  auto entry = std::find(order.begin(), order.end(), "CampusEntryType");
  ASSERT_NE(entry, order.end());
  ASSERT_NE(entry + 1, order.end());
  EXPECT_EQ(*(entry + 1), "CampusRcmdReqFrom");
  std::vector<std::string> rest = order;
  // With CampusRcmdReqFrom taken out, the remaining names must be strictly ascending by the
  // case-blind comparison.
  rest.erase(std::find(rest.begin(), rest.end(), "CampusRcmdReqFrom"));
  for (size_t i = 1; i < rest.size(); ++i) {
    EXPECT_TRUE(LessIgnoringCase(rest[i - 1], rest[i])) << rest[i - 1] << " before " << rest[i];
  }

  std::vector<std::string> nested;
  int top_level_values = 0;
  int all_values = 0;
  std::set<std::string> top_level_names;
  for (const EnumDescriptor* e : AllEnums(file)) {
    SCOPED_TRACE(e->full_name());
    if (e->containing_type() != nullptr) nested.push_back(e->containing_type()->name() + "." + e->name());
    // Value i must carry number i, so every enumeration starts at 0 with no gaps and no
    // reordering.
    for (int i = 0; i < e->value_count(); ++i) EXPECT_EQ(e->value(i)->number(), i);
    all_values += e->value_count();
    if (e->containing_type() == nullptr) {
      top_level_values += e->value_count();
      // A value name used by two enumerations at file level would leave this set smaller than the
      // 366 values counted.
      for (int i = 0; i < e->value_count(); ++i) top_level_names.insert(e->value(i)->name());
    }
  }
  EXPECT_EQ(nested, (std::vector<std::string>{"ModuleButtom.InteractionIcon", "Paragraph.ParagraphAlign",
                                              "Paragraph.ParagraphType", "PicParagraph.PicParagraphStyle",
                                              "TextNode.TextNodeType"}));
  EXPECT_EQ(top_level_values, 366);
  EXPECT_EQ(top_level_names.size(), 366u) << "values of top-level enumerations share the package scope";
  // 390 − 366 = 24 values belong to the five nested enumerations.
  EXPECT_EQ(all_values, 390);
}

TEST(DynamicSchemaEnums, ValuesKeepThePeersSpellingAndScope) {
  struct Case {
    std::string value;  // full name
    std::string type;   // below the package
    int number;
  };
  const std::string p = std::string(kPackage) + ".";
  const std::vector<Case> cases = {
      {p + "SETTING_OPEN", "HomePageTabSttingStatus", 1},
      {p + "campues_other", "CampusTabType", 6},
      {p + "gary", "DisableState", 1},
      {p + "gray", "AddButtonBgStyle", 2},
      {p + "FoldTypeZore", "FoldType", 0},
      {p + "mdl_dyn_common_vertica", "MdlDynCommonType", 2},
      {p + "mdl_dyn_subscription_new_style_nont", "MdlDynSubscriptionNewStyle", 0},
      {p + "nft_region_mainlang", "NFTRegionType", 1},
      {p + "nft_show_zoominmainlang", "NFTShowStatus", 1},
      {p + "moba", "EspaceStyle", 0},
      {p + "dyn_ext_type_biliCut", "DynExtendType", 6},
      {p + "module_author_badge_type_threePoint", "ModuleAuthorBadgeType", 1},
      {p + "vip", "EmojiType", 3},
      {p + "delete", "ThreePointType", 7},
      {p + "none", "AdditionalButtonStatus", 0},
      {p + "NONE", "CampusEntryType", 0},
      {p + "live", "DynamicType", 12},
      {p + "LIVE", "LinkNodeType", 4},
      {p + "text_notice", "DynamicType", 27},
      {p + "INVALID", "LinkNodeType", 0},
      {p + "Paragraph.INVALID", "Paragraph.ParagraphType", 0},
      {p + "PicParagraph.INVALID", "PicParagraph.PicParagraphStyle", 0},
      {p + "TextNode.INVALID", "TextNode.TextNodeType", 0},
      {p + "TextNode.BIZ_LINK", "TextNode.TextNodeType", 4},
      {p + "ModuleButtom.ICON_LIKE", "ModuleButtom.InteractionIcon", 4},
      {p + "WIFI", "NetworkType", 1},
      {p + "T_PKG", "TFType", 6},
      {"bilibili.dagw.component.avatar.common.ResourceSource.LOCAL_RES_DEFAULT_AVATAR",
       "bilibili.dagw.component.avatar.common.ResourceSource.LocalRes", 6},
  };
  // The pool finds enumeration values by name only in files it has loaded.
  DynamicFile();
  // The avatar-common case below needs that file loaded as well.
  ASSERT_NE(FindFile("proto/bilibili/dagw/common/common.proto"), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto* value = DescriptorPool::generated_pool()->FindEnumValueByName(c.value);
    ASSERT_NE(value, nullptr);
    const std::string type = value->type()->full_name();
    // rfind(p, 0) == 0 tests whether the type name starts with the package prefix. Only then is
    // the prefix dropped, so the avatar-common case keeps its full name.
    EXPECT_EQ(type.rfind(p, 0) == 0 ? type.substr(p.size()) : type, c.type);
    EXPECT_EQ(value->number(), c.number);
  }
  // The copies of the network enumerations are types of their own.
  const auto* pool = DescriptorPool::generated_pool();
  // Lookups of types with different full names give different descriptors, so this holds as long
  // as at least one of them is found.
  EXPECT_NE(pool->FindEnumTypeByName(p + "NetworkType"),
            pool->FindEnumTypeByName("bilibili.metadata.network.NetworkType"));
  EXPECT_NE(pool->FindEnumTypeByName(p + "TFType"), pool->FindEnumTypeByName("bilibili.metadata.network.TFType"));
}

// The kind numbers of DynModuleType and ModuleDynamicType agree with the
// field numbers of the members they name only where stated here.
TEST(DynamicSchemaEnums, KindNumbersAgainstTheMembersTheyName) {
  const Descriptor* module = Message("Module");
  ASSERT_NE(module, nullptr);
  const OneofDescriptor* item = module->FindOneofByName("module_item");
  ASSERT_NE(item, nullptr);
  const EnumDescriptor* module_type = module->FindFieldByName("module_type")->enum_type();
  ASSERT_NE(module_type, nullptr);
  EXPECT_EQ(module_type->name(), "DynModuleType");
  // Maps a oneof member to the DynModuleType value name and number it stands for, where these
  // differ from the member's own. For example, member module_buttom stands for the value
  // module_bottom, numbered 21.
  const std::map<std::string, std::pair<std::string, int>> differ = {
      {"module_author", {"module_author", 1}},
      {"module_dispute", {"module_dispute", 2}},
      {"module_desc", {"module_desc", 3}},
      {"module_dynamic", {"module_dynamic", 4}},
      {"module_top", {"module_top", 20}},
      {"module_buttom", {"module_bottom", 21}},
      {"module_stat_forward", {"module_stat_forward", 19}},
  };
  ASSERT_EQ(item->field_count(), 34);
  for (int i = 0; i < item->field_count(); ++i) {
    const FieldDescriptor& member = *item->field(i);
    SCOPED_TRACE(member.name());
    // The 34 members are numbered 2 through 35 in oneof order.
    EXPECT_EQ(member.number(), i + 2);
    auto d = differ.find(member.name());
    const std::string name = d == differ.end() ? member.name() : d->second.first;
    // A member not in `differ` must find a value of its own name that carries its own field
    // number. A member numbered 7, for instance, needs a value of the same name numbered 7.
    const int number = d == differ.end() ? member.number() : d->second.second;
    const auto* value = module_type->FindValueByName(name);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->number(), number);
  }
  EXPECT_EQ(module_type->FindValueByNumber(0)->name(), "module_none");
  EXPECT_EQ(module_type->FindValueByNumber(5)->name(), "module_forward");

  const Descriptor* dynamic = Message("ModuleDynamic");
  ASSERT_NE(dynamic, nullptr);
  const OneofDescriptor* content = dynamic->FindOneofByName("module_item");
  ASSERT_NE(content, nullptr);
  const EnumDescriptor* kind = dynamic->FindFieldByName("type")->enum_type();
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->name(), "ModuleDynamicType");
  ASSERT_EQ(content->field_count(), 18);
  ASSERT_EQ(kind->value_count(), 18);
  for (int i = 0; i < content->field_count(); ++i) {
    const FieldDescriptor& member = *content->field(i);
    SCOPED_TRACE(member.name());
    EXPECT_EQ(member.number(), i + 2);
    // Value i is "mdl_" plus the member name, numbered the member's field number less 2. The
    // member at index 0, numbered 2, gives value number 0. dyn_common_live is the one exception
    // and maps to mdl_dyn_live.
    const std::string name = member.name() == "dyn_common_live" ? "mdl_dyn_live" : "mdl_" + member.name();
    EXPECT_EQ(kind->value(i)->name(), name);
    EXPECT_EQ(kind->value(i)->number(), member.number() - 2);
  }
}

TEST(DynamicSchemaOneofs, EachOneofHoldsItsMembers) {
  struct Case {
    std::string message;
    std::string oneof;
    int members;
    // The members in order, where their order or names matter to callers.
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"AdditionEsport", "item", 1, {"addition_esport_moba"}},
      {"AdditionVote2", "item", 3, {}},
      {"CampusMngItem", "item", 4, {}},
      {"MdlDynSubscriptionNew", "item", 2, {"dyn_subscription", "dyn_live_rcmd"}},
      {"Module", "module_item", 34, {}},
      {"ModuleAdditional",
       "item",
       10,
       {"pgc", "goods", "vote", "common", "esport", "vote2", "ugc", "up", "article", "live"}},
      {"ModuleBanner", "item", 1, {"user"}},
      {"ModuleDynamic", "module_item", 18, {}},
      {"ModuleExtendItem", "extend", 6, {}},
      {"OfficialItem", "rcmd_item", 2, {"rcmd_archive", "rcmd_dynamic"}},
      {"Paragraph", "content", 4, {"text", "pic", "line", "link_card"}},
      {"RcmdItem", "rcmd_item", 1, {"rcmd_archive"}},
      {"StoryItem", "rcmd_item", 1, {"story_archive"}},
      {"TextNode", "text", 3, {"word", "emote", "link"}},
      {"ThreePointItem",
       "item",
       11,
       {"default", "auto_player", "share", "attention", "wait", "dislike", "favorite", "top", "comment", "hide",
        "topic_irrelevant"}},
      {"WeightItem", "item", 2, {"button", "dislike"}},
  };
  int oneofs = 0;
  int members = 0;
  for (const Descriptor* message : AllMessages(DynamicFile())) {
    oneofs += message->real_oneof_decl_count();
    // Protobuf puts synthetic oneofs after the real ones, so the first real_oneof_decl_count
    // entries are exactly the real oneofs.
    for (int i = 0; i < message->real_oneof_decl_count(); ++i) members += message->oneof_decl(i)->field_count();
  }
  EXPECT_EQ(oneofs, 16);
  EXPECT_EQ(members, 103);
  // The 16 cases name 16 messages with exactly one real oneof each, so together they cover every
  // oneof of the file. Their member counts add to 1+3+4+2+34+10+1+18+6+2+4+1+1+3+11+2 = 103.
  EXPECT_EQ(cases.size(), 16u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Descriptor* message = Message(c.message);
    ASSERT_NE(message, nullptr);
    ASSERT_EQ(message->real_oneof_decl_count(), 1);
    const OneofDescriptor* oneof = message->FindOneofByName(c.oneof);
    ASSERT_NE(oneof, nullptr);
    EXPECT_EQ(oneof->field_count(), c.members);
    // An empty `names` checks only the member count.
    if (c.names.empty()) continue;
    std::vector<std::string> names;
    for (int i = 0; i < oneof->field_count(); ++i) names.push_back(oneof->field(i)->name());
    EXPECT_EQ(names, c.names);
  }
}

TEST(DynamicSchemaService, OffersItsOperationsUnderTheirNames) {
  const FileDescriptor& file = DynamicFile();
  ASSERT_EQ(file.service_count(), 1);
  const auto& service = *file.service(0);
  EXPECT_EQ(service.full_name(), "bilibili.app.dynamic.v2.Dynamic");
  ASSERT_EQ(service.method_count(), 56);

  // Requests are named by the operation and "Req", replies by the operation
  // and "Reply", but for these.
  const std::map<std::string, std::pair<std::string, std::string>> irregular = {
      {"CampusEntryTab", {"CampusEntryTabReq", "CampusEntryTabResp"}},
      {"DynSpace", {"DynSpaceReq", "DynSpaceRsp"}},
      {"RepostList", {"RepostListReq", "RepostListRsp"}},
      {"DynUnLoginRcmd", {"DynRcmdReq", "DynRcmdReply"}},
      {"FetchTabSetting", {"NoReq", "FetchTabSettingReply"}},
  };
  const std::set<std::string> no_reply = {"DynAllUpdOffset", "DynThumb",        "DynVideoUpdOffset",
                                          "SetDecision",     "SetRecentCampus", "SubscribeCampus",
                                          "UnfollowMatch",   "UpdateTabSetting"};
  std::set<std::string> replying_no_reply;
  std::vector<std::string> names;
  for (int i = 0; i < service.method_count(); ++i) {
    const auto& method = *service.method(i);
    SCOPED_TRACE(method.name());
    names.push_back(method.name());
    // Every operation is a plain unary call.
    EXPECT_FALSE(method.client_streaming() || method.server_streaming());
    EXPECT_EQ(method.input_type()->file(), &file);
    EXPECT_EQ(method.output_type()->file(), &file);
    std::string request = method.name() + "Req";
    // The default reply name, replaced below for irregular operations.
    std::string reply = no_reply.count(method.name()) ? "NoReply" : method.name() + "Reply";
    if (auto it = irregular.find(method.name()); it != irregular.end()) {
      request = it->second.first;
      reply = it->second.second;
    }
    EXPECT_EQ(method.input_type()->name(), request);
    EXPECT_EQ(method.output_type()->name(), reply);
    if (method.output_type()->name() == "NoReply") replying_no_reply.insert(method.name());
  }
  // Any method not in `no_reply` already fails at the reply-name check if it replies NoReply.
  // Equality here also shows every listed method really does reply NoReply.
  EXPECT_EQ(replying_no_reply, no_reply);
  // is_sorted uses byte order, so method names are sorted case-sensitively, unlike the messages.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "AlumniDynamics");
  EXPECT_EQ(names.back(), "UpdateTabSetting");
  // Operations that share their names with messages take other messages.
  EXPECT_NE(Message("DynTab"), nullptr);
  EXPECT_NE(Message("TopicList"), nullptr);
  // NoReply and NoReq declare no fields, so those calls send or receive empty messages.
  EXPECT_EQ(Message("NoReply")->field_count(), 0);
  EXPECT_EQ(Message("NoReq")->field_count(), 0);
}

TEST(DynamicSchemaFields, PlayerArgumentsTravelInTheirMessages) {
  std::vector<std::string> with_player_args;
  std::vector<std::string> with_playurl_param;
  for (const Descriptor* message : AllMessages(DynamicFile())) {
    // Looks for the field by exact name in every message of the feed file, nested ones included.
    if (const FieldDescriptor* field = message->FindFieldByName("player_args")) {
      with_player_args.push_back(message->name());
      EXPECT_EQ(TypeOf(*field), "bilibili.app.archive.middleware.v1.PlayerArgs") << message->name();
    }
    if (const FieldDescriptor* field = message->FindFieldByName("playurl_param")) {
      with_playurl_param.push_back(message->name());
      // The expected type is written below the feed's package, while PlayerArgs above carries its
      // own package in full.
      EXPECT_EQ(TypeOf(*field), "PlayurlParam") << message->name();
    }
  }
  EXPECT_EQ(with_player_args.size(), 23u);
  // Counts names ending in "Req". 22 of the 23 are requests; OfficialDynamicsReply, checked below,
  // is a reply that carries the arguments.
  const auto requests = std::count_if(with_player_args.begin(), with_player_args.end(), [](const std::string& n) {
    return n.size() > 3 && n.compare(n.size() - 3, 3, "Req") == 0;
  });
  EXPECT_EQ(requests, 22);
  EXPECT_NE(std::find(with_player_args.begin(), with_player_args.end(), "DynSpaceReq"), with_player_args.end());
  EXPECT_NE(std::find(with_player_args.begin(), with_player_args.end(), "OfficialDynamicsReply"),
            with_player_args.end());
  EXPECT_EQ(with_playurl_param, (std::vector<std::string>{"DynAllPersonalReq", "DynAllReq", "DynDetailsReq",
                                                          "DynVideoPersonalReq", "DynVideoReq"}));
  // Every message with playurl_param also carries player_args.
  for (const std::string& name : with_playurl_param) {
    EXPECT_NE(std::find(with_player_args.begin(), with_player_args.end(), name), with_player_args.end()) << name;
  }
}

TEST(DynamicSchemaFields, TypesThatNoFieldUses) {
  // preload.proto is not searched, so its messages are counted neither as used nor as unused.
  const std::vector<const FileDescriptor*> files = {
      FindFile("proto/bilibili/dagw/common/common.proto"), FindFile("proto/bilibili/dagw/plugin/plugin.proto"),
      FindFile("proto/bilibili/dagw/avatar/avatar.proto"), &DynamicFile()};
  std::set<std::string> used_messages;
  std::map<std::string, std::set<std::string>> enum_users;
  std::vector<const Descriptor*> messages;
  std::vector<const EnumDescriptor*> enums;
  for (const FileDescriptor* file : files) {
    ASSERT_NE(file, nullptr);
    for (const Descriptor* m : AllMessages(*file)) messages.push_back(m);
    for (const EnumDescriptor* e : AllEnums(*file)) enums.push_back(e);
    for (int i = 0; i < file->service_count(); ++i) {
      for (int j = 0; j < file->service(i)->method_count(); ++j) {
        // Requests and replies of the service count as used even when no field holds them.
        used_messages.insert(file->service(i)->method(j)->input_type()->full_name());
        used_messages.insert(file->service(i)->method(j)->output_type()->full_name());
      }
    }
  }
  for (const Descriptor* m : messages) {
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor& f = *m->field(i);
      // For a map field the entry type is skipped and its value field is used, so `map<int64,
      // DynamicItem>` marks DynamicItem as used. Map keys can be neither messages nor
      // enumerations.
      const FieldDescriptor& value = f.is_map() ? *f.message_type()->map_value() : f;
      if (value.message_type() != nullptr) used_messages.insert(value.message_type()->full_name());
      // Records which messages, by short name, hold a field of each enumeration.
      if (value.enum_type() != nullptr) enum_users[value.enum_type()->full_name()].insert(m->name());
    }
  }
  std::vector<std::string> unused_messages;
  for (const Descriptor* m : messages) {
    if (!used_messages.count(m->full_name())) unused_messages.push_back(m->name());
  }
  // The order follows the files in `files`, then AllMessages order within each.
  EXPECT_EQ(unused_messages,
            (std::vector<std::string>{"LiveAnimeItem", "CampusBillboardInternalReq", "CampusMngSlogan", "RcmdReason"}));
  std::vector<std::string> unused_enums;
  for (const EnumDescriptor* e : enums) {
    if (!enum_users.count(e->full_name())) unused_enums.push_back(e->name());
  }
  EXPECT_EQ(unused_enums,
            (std::vector<std::string>{"AdditionalShareShowType", "CampusMngAuditStatus", "CampusMngItemType",
                                      "CampusMngQuizAction", "CampusOnlineStatus", "CampusTabType", "FollowType",
                                      "IconResLocal", "LightFromType", "NetworkType", "ReserveRelationLotteryType",
                                      "RouterAction", "ShowType", "StyleType", "TFType", "WFItemType"}));
  // RcmdReasonStyle counts as used only because of RcmdReason, which is itself listed as unused
  // above.
  EXPECT_EQ(enum_users[std::string(kPackage) + ".RcmdReasonStyle"], std::set<std::string>{"RcmdReason"});
}

// Field numbers run 1, 2, 3, ... in declaration order, but in these
// messages. A mistyped number shows as a gap or a step back here.
TEST(DynamicSchemaFields, OnlyTheseMessagesSkipOrReorderNumbers) {
  const std::map<std::string, std::vector<int>> irregular = {
      {"bilibili.dagw.component.avatar.v1.plugin.PhysicalOrientationAnimation", {1, 3}},
      {"bilibili.dagw.component.avatar.v1.plugin.PhysicalOrientationV2", {1, 3}},
      {"bilibili.app.dynamic.v2.AdditionEsportMoba", {1, 2, 3, 4, 5, 6, 7, 10, 11, 12}},
      {"bilibili.app.dynamic.v2.CardParagraph", {1, 3, 2}},
      {"bilibili.app.dynamic.v2.DynServerDetailsReq", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"bilibili.app.dynamic.v2.DynSpaceSearchDetailsReq", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"bilibili.app.dynamic.v2.EmoteNode", {2, 3, 5, 4, 1}},
      {"bilibili.app.dynamic.v2.InteractionItem", {1, 2, 3, 4, 6, 7, 8, 9}},
      {"bilibili.app.dynamic.v2.MdlDynApplet", {1, 2, 4, 5, 6, 7, 8, 9}},
      {"bilibili.app.dynamic.v2.ModuleAdditional", {1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 13, 7, 11}},
      {"bilibili.app.dynamic.v2.NoteVideoTS", {1, 2, 3, 4, 5, 6, 7, 9, 8, 10}},
      {"bilibili.app.dynamic.v2.RcmdCampusBrief", {1, 2, 4, 5}},
  };
  std::map<std::string, std::vector<int>> found;
  for (const char* name :
       {"proto/bilibili/app/middleware/preload/preload.proto", "proto/bilibili/dagw/common/common.proto",
        "proto/bilibili/dagw/plugin/plugin.proto", "proto/bilibili/dagw/avatar/avatar.proto", kDynamicFile}) {
    const FileDescriptor* file = FindFile(name);
    ASSERT_NE(file, nullptr) << name;
    for (const Descriptor* message : AllMessages(*file)) {
      std::vector<int> numbers;
      for (int i = 0; i < message->field_count(); ++i) numbers.push_back(message->field(i)->number());
      bool regular = true;
      // A message is regular only if field i carries number i + 1. CardParagraph, {1, 3, 2}, fails
      // at index 1.
      for (size_t i = 0; i < numbers.size(); ++i) regular = regular && numbers[i] == static_cast<int>(i) + 1;
      // Only irregular messages are recorded, so map equality also proves that every other message
      // numbers its fields 1, 2, 3, and so on.
      if (!regular) found[message->full_name()] = numbers;
    }
  }
  EXPECT_EQ(found, irregular);
}

// How many fields of each kind every file declares. A field typed as the
// wrong scalar, or as a message instead of an enumeration, shifts these.
TEST(DynamicSchemaFields, FieldsOfEachKindAddUp) {
  struct Case {
    std::string file;
    std::map<std::string, int> kinds;
  };
  const std::vector<Case> cases = {
      {"proto/bilibili/app/middleware/preload/preload.proto", {{"fields", 5}, {"int64", 5}}},
      {"proto/bilibili/dagw/common/common.proto",
       {{"fields", 26}, {"bool", 1}, {"double", 6}, {"enum", 1}, {"int32", 5}, {"message", 10}, {"string", 3}}},
      {"proto/bilibili/dagw/plugin/plugin.proto",
       {{"fields", 24},
        {"bool", 2},
        {"double", 5},
        {"float", 1},
        {"int64", 1},
        {"message", 7},
        {"repeated", 4},
        {"string", 8}}},
      {"proto/bilibili/dagw/avatar/avatar.proto",
       {{"fields", 30},
        {"bool", 4},
        {"int32", 2},
        {"int64", 1},
        {"map", 2},
        {"message", 19},
        {"repeated", 2},
        {"string", 2}}},
      {kDynamicFile,
       {{"fields", 1770},
        {"bool", 104},
        {"double", 15},
        {"enum", 84},
        {"float", 3},
        {"int32", 150},
        {"int64", 229},
        {"map", 3},
        {"message", 424},
        {"repeated", 106},
        {"string", 758}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* file = FindFile(c.file);
    ASSERT_NE(file, nullptr);
    std::map<std::string, int> kinds;
    for (const Descriptor* message : AllMessages(*file)) {
      for (int i = 0; i < message->field_count(); ++i) {
        const FieldDescriptor& field = *message->field(i);
        ++kinds["fields"];
        // A map field counts only as "map", not as repeated or message, although the descriptor
        // sees it as a repeated entry message.
        if (field.is_map()) {
          ++kinds["map"];
          continue;
        }
        // A repeated field counts twice: under "repeated" and under its element kind. For the feed
        // file the kinds other than "repeated" add to 104+15+84+3+150+229+3+424+758 = 1770 fields.
        if (field.is_repeated()) ++kinds["repeated"];
        if (field.message_type() != nullptr)
          ++kinds["message"];
        else if (field.enum_type() != nullptr)
          ++kinds["enum"];
        else
          ++kinds[field.type_name()];
      }
    }
    EXPECT_EQ(kinds, c.kinds);
  }
}

// protoc lower-cases the accessors of these fields; their wire names and
// text form keep the capitals.
TEST(DynamicSchemaFields, NamesWithCapitalsAreKeptAsThePeerSpellsThem) {
  std::vector<std::string> found;
  for (const char* name : {"proto/bilibili/dagw/common/common.proto", "proto/bilibili/dagw/plugin/plugin.proto",
                           "proto/bilibili/dagw/avatar/avatar.proto", kDynamicFile}) {
    const FileDescriptor* file = FindFile(name);
    ASSERT_NE(file, nullptr) << name;
    for (const Descriptor* message : AllMessages(*file)) {
      for (int i = 0; i < message->field_count(); ++i) {
        const std::string& field = message->field(i)->name();
        // Any field whose name differs from its lower-case form has at least one capital.
        if (absl::AsciiStrToLower(field) != field) found.push_back(message->name() + "." + field);
      }
    }
  }
  EXPECT_EQ(found, (std::vector<std::string>{
                       "LayerTagConfig.comment_doubleClick_config", "DynRcmdUpExchangeReq.dislikeTs",
                       "MdlDynArchive.isPGC", "MdlDynArchive.inlineURL", "MdlDynArchive.EpisodeId",
                       "MdlDynArchive.SubType", "MdlDynArchive.PgcSeasonId", "MdlDynArticle.templateID",
                       "MdlDynCommon.bizType", "MdlDynCommon.sketchID", "MdlDynUGCSeason.inlineURL",
                       "Module.module_likeUser", "ModuleComment.cmtShowItem", "Unfollow.TrackId", "VipInfo.Type"}));
}

// A field as the schemas declare it. The message is named below the feed's
// package, or in full when it starts with "bilibili."; the type as TypeOf
// writes it.
struct DeclaredField {
  std::string message;
  std::string field;
  int number;
  std::string type;
};

void ExpectDeclared(const std::vector<DeclaredField>& fields) {
  for (const DeclaredField& c : fields) {
    SCOPED_TRACE(c.message + "." + c.field);
    // rfind(prefix, 0) == 0 tests whether the name starts with "bilibili."; such names are looked
    // up in full, and all others below the feed's package.
    const Descriptor* message = c.message.rfind("bilibili.", 0) == 0
                                    ? DescriptorPool::generated_pool()->FindMessageTypeByName(c.message)
                                    : Message(c.message);
    ASSERT_NE(message, nullptr);
    const FieldDescriptor* field = message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    // Both the wire number and the declared type must match; either one wrong would decode the
    // field wrongly.
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(TypeOf(*field), c.type);
  }
}

// The fields the worker decodes from a space page and sends in its request.
TEST(DynamicSchemaFields, TheSpacePageHasItsFieldsNumbersAndTypes) {
  // Request fields are sent by the worker and reply fields are decoded by it, so each number and
  // type here must match the peer exactly.
  ExpectDeclared({
      {"DynSpaceReq", "history_offset", 2, "string"},
      {"DynSpaceReq", "player_args", 3, "bilibili.app.archive.middleware.v1.PlayerArgs"},
      {"DynSpaceReq", "local_time", 4, "int32"},
      {"DynSpaceReq", "page", 5, "int64"},
      {"DynSpaceRsp", "list", 1, "repeated DynamicItem"},
      {"DynamicItem", "card_type", 1, "DynamicType"},
      {"DynamicItem", "has_fold", 5, "int32"},
      {"Extend", "dyn_id_str", 1, "string"},
      {"Extend", "orig_dyn_type", 8, "DynamicType"},
      {"Extend", "dyn_type", 13, "int64"},
      {"Extend", "source_content", 16, "google.protobuf.Any"},
      {"Extend", "history_report", 24, "map<string, string>"},
      {"Module", "module_stat", 9, "ModuleStat"},
      {"Module", "module_stat_forward", 21, "ModuleStat"},
      {"Module", "module_buttom", 20, "ModuleButtom"},
      {"ModuleOpusSummary", "covers", 4, "repeated MdlDynDrawItem"},
      {"Paragraph", "para_type", 1, "Paragraph.ParagraphType"},
      {"Paragraph", "para_format", 2, "Paragraph.ParagraphFormat"},
      {"Paragraph.ParagraphFormat", "align", 1, "Paragraph.ParagraphAlign"},
      {"TextNode", "node_type", 1, "TextNode.TextNodeType"},
      {"TextNode", "raw_text", 2, "string"},
      {"EmoteNode", "raw_text", 1, "WordNode"},
      {"UserInfo", "face_nft", 12, "int32"},
      {"UserInfo", "is_senior_member", 15, "int32"},
      {"UserInfo", "avatar", 16, "bilibili.dagw.component.avatar.v1.AvatarItem"},
      {"ModuleButtom", "interaction_icons", 4, "repeated ModuleButtom.InteractionIcon"},
  });
}

// Ids travel as maps keyed by the id, lists of numbers or one text,
// depending on the call.
TEST(DynamicSchemaFields, DetailVoteAndRepostCallsCarryTheirIdsAsDeclared) {
  // Detail replies are keyed maps, vote and server-detail requests carry repeated numbers, and
  // DynDetailsReq and RepostListReq carry their ids as text.
  ExpectDeclared({
      {"DynServerDetailsReply", "items", 1, "map<int64, DynamicItem>"},
      {"DynSpaceSearchDetailsReply", "items", 1, "map<int64, DynamicItem>"},
      {"DynSpaceSearchDetailsReq", "net_type", 12, "int32"},
      {"DynDetailsReq", "dynamic_ids", 1, "string"},
      {"DynVoteReq", "votes", 2, "repeated int64"},
      {"DynServerDetailsReq", "top_dynamic_ids", 11, "repeated int64"},
      {"ReactionListReq", "dynamic_id", 1, "int64"},
      {"RepostListReq", "dynamic_id", 1, "string"},
      {"RepostListReq", "repost_type", 6, "RepostType"},
      {"RepostListRsp", "repost_type", 5, "RepostType"},
  });
}

// Fields that share a name (or nearly) with a field elsewhere, but not its
// number or type: a copy from the namesake would decode them wrong.
TEST(DynamicSchemaFields, NamesakesKeepTheirOwnNumbersAndTypes) {
  // The pairs share a field name but differ in number, type or both. For example, `total` is 14 as
  // int64 in AdditionVote2 but 4 as int32 in AdditionVotePicItem.
  ExpectDeclared({
      {"AdditionVote2", "total", 14, "int64"},
      {"AdditionVotePicItem", "total", 4, "int32"},
      {"CampusRcmdReq", "lat", 3, "double"},
      {"SchoolRecommendReq", "lat", 1, "float"},
      {"GoodsItem", "jump_type", 15, "GoodsJumpType"},
      {"ModuleDescGoods", "jump_type", 9, "int32"},
      {"OfficialAccountsReply", "has_more", 2, "bool"},
      {"OfficialAccountsReply", "offset", 3, "int64"},
      {"OfficialDynamicsReply", "offset", 2, "int64"},
      {"OfficialDynamicsReply", "has_more", 3, "bool"},
      {"ThreePointDefault", "id", 4, "string"},
      {"ThreePointWait", "id", 5, "int64"},
      {"UnfollowUserItem", "pos", 5, "int32"},
      {"UpListItem", "pos", 5, "int64"},
      {"TopAdditionUP", "has_fold", 2, "int32"},
      {"ModuleAd", "source_content", 1, "google.protobuf.Any"},
      {"LinkNode", "link_type", 5, "string"},
      {"LinkNode", "link_type_enum", 6, "LinkNodeType"},
      {"RcmdArchive", "cover_left_icon_1", 3, "CoverIcon"},
      {"RcmdArchive", "cover_left_icon2", 9, "int32"},
      {"MdlDynArchive", "stype", 13, "VideoType"},
      {"MdlDynArchive", "SubType", 17, "int32"},
  });
}

// Further fields with irregular names or types: misspelt names and type
// names, a C++ keyword as a name, a message that holds itself.
TEST(DynamicSchemaFields, IrregularFieldsHaveTheirNumbersAndTypes) {
  // DynTab.back_up is the self-holding type that the reachability walk above stops at.
  ExpectDeclared({
      {"DynTab", "back_up", 13, "DynTab"},
      {"AdditionalButtonShare", "show", 1, "int32"},
      {"AdditionVotePicItem", "persent", 5, "double"},
      {"AdditionEsport", "style", 1, "EspaceStyle"},
      {"CampusMngItem", "slogan", 8, "string"},
      {"CampusRcmdReq", "page_type", 7, "CampusHomePageType"},
      {"Config", "detail_view_bits", 2, "int64"},
      {"LegacyTopicFeedReq", "sort_type", 4, "SortType"},
      {"MdlDynDrawItem", "size", 4, "float"},
      {"MdlDynForward", "item", 1, "DynamicItem"},
      {"ModuleRecommend", "ad", 6, "repeated google.protobuf.Any"},
      {"PlayurlParam", "fourk", 5, "int32"},
      {"ThreePointItem", "type", 1, "ThreePointType"},
      {"ThreePointItem", "default", 2, "ThreePointDefault"},
      {"ThreePointItem", "auto_player", 3, "ThreePointAutoPlay"},
      {"ThreePointHide", "blook_fid", 4, "int64"},
      {"ThreePointFavorite", "is_favourite", 4, "bool"},
      {"UpdateTabSettingReq", "status", 1, "HomePageTabSttingStatus"},
      {"WordNode", "style", 4, "WordNode.WordNodeStyle"},
  });
}

// Fields of the avatar and player schemas that the feed schema imports.
TEST(DynamicSchemaFields, TheImportedFilesFieldsHaveTheirNumbersAndTypes) {
  // The expected types are written below the declaring message's package when they share it, and
  // in full otherwise, as LayerTagConfig's GyroConfig shows.
  const std::string a = "bilibili.dagw.component.avatar.";
  ExpectDeclared({
      {a + "common.ResourceSource", "local", 4, "ResourceSource.LocalRes"},
      {a + "v1.plugin.GyroscopeContentV2", "scale", 2, "float"},
      {a + "v1.plugin.GyroConfig", "gyroscope", 1, "NFTImageV2"},
      {a + "v1.plugin.NFTImageV2", "gyroscope", 1, "repeated GyroscopeEntityV2"},
      {a + "v1.GeneralConfig", "web_css_style", 1, "map<string, string>"},
      {a + "v1.LayerConfig", "tags", 1, "map<string, LayerTagConfig>"},
      {a + "v1.LayerTagConfig", "gyro_config", 3, a + "v1.plugin.GyroConfig"},
      {"bilibili.app.archive.middleware.v1.PlayerArgs", "voice_balance", 5, "int64"},
  });
}

}  // namespace
