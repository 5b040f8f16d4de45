// The dynamic-feed schema on the wire: space-page requests as the collector
// fills them, messages against bytes assembled by hand, what decoding keeps
// that the schema does not name, the accessors protoc renames, a realistic
// space page read the way the space collector reads it, and the client on a
// real server over loopback.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "proto/bilibili/app/dynamic/dynamic/dynamic.grpc.pb.h"
#include "proto/bilibili/app/dynamic/dynamic/dynamic.pb.h"
#include "proto/bilibili/app/dynamic/dynamic/dynamic_client.h"
#include "proto/bilibili/app/middleware/preload/preload.pb.h"
#include "proto/bilibili/dagw/avatar/avatar.pb.h"
#include "proto/bilibili/dagw/common/common.pb.h"
#include "proto/bilibili/dagw/plugin/plugin.pb.h"
#include "proto/support/call.h"
#include "support/loopback_server.h"
#include "support/queue_call.h"
#include "support/wire_cases.h"

namespace {

namespace v2 = bilibili::app::dynamic::v2;
namespace avatar = bilibili::dagw::component::avatar;
using bilibili::app::archive::middleware::v1::PlayerArgs;
using google::protobuf::util::MessageDifferencer;
using testing_support::Bytes;
using testing_support::CallOnQueue;
using testing_support::ExpectWireCases;
using testing_support::Share;
using testing_support::WireCase;

// The space-page request of one page, as the collector fills it.
v2::DynSpaceReq SpaceRequest(int64_t host_uid, std::string history_offset, int64_t page) {
  // Each setter writes a proto3 scalar, so any argument left at its zero or empty value is left
  // off the wire. On the first page the empty history_offset therefore adds no bytes, and field 2
  // appears only once an offset from a reply is passed in. The qn, fnval and local_time values are
  // the same on every page.
  v2::DynSpaceReq request;
  request.set_host_uid(host_uid);
  request.set_history_offset(std::move(history_offset));
  request.mutable_player_args()->set_qn(32);
  request.mutable_player_args()->set_fnval(976);
  request.set_local_time(8);
  request.set_page(page);
  request.set_from("space");
  return request;
}

// The offset the space reply hands back and the next request sends. It is 18 characters long, so
// its length prefix on the wire is 0x12.
constexpr char kNextOffset[] = "912345678901234567";

// Each tag byte is the field number shifted left by three, ORed with the wire type. For example,
// 0x1a is field 3 length-delimited and 0x20 is field 4 varint. 12345 is 0x3039: its low seven bits
// 0x39 with the continuation bit set give b9, and 12345 >> 7 = 96 gives 60.
TEST(DynamicWire, SpaceRequestsEncodeAsTheCollectorFillsThem) {
  // 12345 is the varint b9 60, 976 the varint d0 07.
  const std::string player_args = Bytes(
      "\x1a\x05"
      "\x08\x20"
      "\x18\xd0\x07");
  // Each case pairs a label, a shared message and the bytes it must match. The two pages differ
  // only in the field 2 offset and the page number under field 5.
  ExpectWireCases({
      {"first page: no offset on the wire", Share(SpaceRequest(12345, "", 1)),
       Bytes("\x08\xb9\x60") + player_args +
           Bytes("\x20\x08"
                 "\x28\x01"
                 "\x32\x05"
                 "space")},
      {"next page after the reply's offset", Share(SpaceRequest(12345, kNextOffset, 2)),
       Bytes("\x08\xb9\x60"
             "\x12\x12"
             "912345678901234567") +
           player_args +
           Bytes("\x20\x08"
                 "\x28\x02"
                 "\x32\x05"
                 "space")},
  });
}

// Lets one expression build a message and fill it through a lambda, so each case can hand a
// finished message straight to Share.
template <class T>
T With(std::function<void(T&)> fill) {
  // Starts from a default-constructed message, so any field the lambda does not touch stays unset
  // and is not encoded.
  T message;
  fill(message);
  return message;
}

std::vector<WireCase> FeedWireCases() {
  std::vector<WireCase> cases;
  // qn and fnval are the only fields set, so field 2 never appears between tags 0x08 and 0x18.
  cases.push_back({"player arguments write fields 1 and 3 only", Share(With<PlayerArgs>([](auto& m) {
                     m.set_qn(32);
                     m.set_fnval(976);
                   })),
                   Bytes("\x08\x20"
                         "\x18\xd0\x07")});
  // Tag 21 << 3 | 2 = 170 exceeds 127, so it takes two varint bytes, aa 01. Calling the mutable
  // accessor alone makes the empty submessage present, which encodes as length 00.
  cases.push_back({"forwarded stats under field 21",
                   Share(With<v2::Module>([](auto& m) { m.mutable_module_stat_forward(); })), Bytes("\xaa\x01\x00")});
  // Tag 0x4a is 9 << 3 | 2. The two-byte body 10 05 is field 2 holding 5, the like count.
  cases.push_back({"stats under field 9",
                   Share(With<v2::Module>([](auto& m) { m.mutable_module_stat()->set_like(5); })),
                   Bytes("\x4a\x02\x10\x05")});
  // Setting the kind does not create the module_desc member. Only field 1 with the value 3 is
  // written.
  cases.push_back({"a module kind without a member",
                   Share(With<v2::Module>([](auto& m) { m.set_module_type(v2::module_desc); })), Bytes("\x08\x03")});
  // The static_cast stores 28, which the enum does not declare. The open enum keeps it and writes
  // it as the varint 1c.
  cases.push_back({"a kind that DynamicType does not declare",
                   Share(With<v2::DynamicItem>([](auto& m) { m.set_card_type(static_cast<v2::DynamicType>(28)); })),
                   Bytes("\x08\x1c")});
  // Setting a oneof member marks it as the chosen one even at its zero value, so field 4 is
  // written as 20 00 rather than dropped.
  cases.push_back({"a local resource at its zero value is still the member",
                   Share(With<avatar::common::ResourceSource>(
                       [](auto& m) { m.set_local(avatar::common::ResourceSource::LOCAL_RES_INVALID); })),
                   Bytes("\x20\x00")});
  // As with the zero enum above, an empty string set on a oneof member still marks it chosen and
  // encodes as field 8 with length 0.
  cases.push_back({"an empty slogan is still the member",
                   Share(With<v2::CampusMngItem>([](auto& m) { m.set_slogan(""); })), Bytes("\x42\x00")});
  // A present submessage is written even when every field inside it is false, so style appears as
  // field 4 with length 0.
  cases.push_back({"a word with an all-false style", Share(With<v2::WordNode>([](auto& m) { m.mutable_style(); })),
                   Bytes("\x22\x00")});
  // The three values go into one length-delimited field 4 of length 3. Zero and the undeclared 9
  // are kept in place among them.
  cases.push_back({"interaction icons packed, zeros and undeclared values included",
                   Share(With<v2::ModuleButtom>([](auto& m) {
                     m.add_interaction_icons(v2::ModuleButtom::ICON_INVALID);
                     m.add_interaction_icons(v2::ModuleButtom::ICON_LIKE);
                     m.add_interaction_icons(static_cast<v2::ModuleButtom::InteractionIcon>(9));
                   })),
                   Bytes("\x22\x03\x00\x04\x09")});
  // 300 is 0x12c. Its low seven bits 0x2c with the continuation bit give ac, and 300 >> 7 = 2
  // follows. The packed length 3 covers 01, ac and 02.
  cases.push_back({"votes packed", Share(With<v2::DynVoteReq>([](auto& m) {
                     m.add_votes(1);
                     m.add_votes(300);
                   })),
                   Bytes("\x12\x03\x01\xac\x02")});
  // Messages with no fields set encode to zero bytes.
  cases.push_back({"the empty reply", Share(v2::NoReply()), ""});
  cases.push_back({"the empty request", Share(v2::NoReq()), ""});
  // Serialization goes by field number, not by the order of the setter calls. additional_card
  // (field 1, empty) comes first, then biz_type under field 2, then biz_id under field 3.
  cases.push_back({"a card paragraph, declared 1, 3, 2, in number order", Share(With<v2::CardParagraph>([](auto& m) {
                     m.mutable_additional_card();
                     m.set_biz_id("b");
                     m.set_biz_type(v2::VIDEO);
                   })),
                   Bytes("\x0a\x00"
                         "\x10\x01"
                         "\x1a\x01"
                         "b")});
  // raw_text is itself a message whose field 1 holds "w", hence 0a 03 wrapping 0a 01 w. The empty
  // width and config messages still appear as present fields 3 and 5.
  cases.push_back({"an emote node, declared 2, 3, 5, 4, 1, in number order", Share(With<v2::EmoteNode>([](auto& m) {
                     m.mutable_raw_text()->set_words("w");
                     m.set_emote_url("u");
                     m.mutable_emote_width();
                     m.set_is_inline_img(true);
                     m.mutable_inline_img_cfg();
                   })),
                   Bytes("\x0a\x03\x0a\x01"
                         "w"
                         "\x12\x01"
                         "u"
                         "\x1a\x00"
                         "\x20\x01"
                         "\x2a\x00")});
  // Calling the mutable accessor makes the fallback group present with no layers, so field 3 is
  // written with length 0.
  cases.push_back({"a present, empty fallback group",
                   Share(With<avatar::v1::AvatarItem>([](auto& m) { m.mutable_fallback_layers(); })),
                   Bytes("\x1a\x00")});
  // Each map entry is a nested message with the key under field 1 and the value under field 2. Its
  // tag, 24 << 3 | 2 = 194, becomes the two varint bytes c2 01, and the entry body is 6 bytes
  // long.
  cases.push_back({"a history report entry under field 24",
                   Share(With<v2::Extend>([](auto& m) { (*m.mutable_history_report())["k"] = "v"; })),
                   Bytes("\xc2\x01\x06\x0a\x01"
                         "k"
                         "\x12\x01"
                         "v")});
  // Bit 32 is bit 4 of the fifth seven-bit group. The first four groups are zero with the
  // continuation bit set (80 each), and the fifth is 0x10.
  cases.push_back({"view bits beyond 32 bits",
                   Share(With<v2::Config>([](auto& m) { m.set_detail_view_bits(int64_t{1} << 32); })),
                   Bytes("\x10\x80\x80\x80\x80\x10")});
  // Tag 0x15 is field 2 with wire type 5 (fixed32). 1.5f is 0x3fc00000, written least significant
  // byte first.
  cases.push_back({"the gyroscope scale as a 32-bit float",
                   Share(With<avatar::v1::plugin::GyroscopeContentV2>([](auto& m) { m.set_scale(1.5f); })),
                   Bytes("\x15\x00\x00\xc0\x3f")});
  // Tag 0x29 is field 5 with wire type 1 (fixed64). 0.5 as a double is 0x3fe0000000000000, written
  // little-endian.
  cases.push_back({"a vote share as a double",
                   Share(With<v2::AdditionVoteWordItem>([](auto& m) { m.set_persent(0.5); })),
                   Bytes("\x29\x00\x00\x00\x00\x00\x00\xe0\x3f")});
  // Only the sign bit differs from +0.5, which turns the last byte from e0 3f into e0 bf.
  cases.push_back({"a negative latitude as a double",
                   Share(With<v2::CampusSquareReq>([](auto& m) { m.set_lat(-0.5); })),
                   Bytes("\x11\x00\x00\x00\x00\x00\x00\xe0\xbf")});
  // Here lat is a float under field 1 (tag 0x0d, fixed32), unlike the double lat of the square
  // request above.
  cases.push_back({"a school latitude as a 32-bit float",
                   Share(With<v2::SchoolRecommendReq>([](auto& m) { m.set_lat(1.5f); })),
                   Bytes("\x0d\x00\x00\xc0\x3f")});
  return cases;
}

// Runs every case above through the same byte-for-byte comparison.
TEST(DynamicWire, MessagesMatchHandAssembledBytes) { ExpectWireCases(FeedWireCases()); }

TEST(DynamicWire, DecodingKeepsWhatTheSchemaDoesNotName) {
  // received is what arrives on the wire, and prototype gives the message type to parse it into.
  struct Case {
    std::string name;
    std::shared_ptr<const google::protobuf::Message> prototype;
    std::string received;
    // Known fields first, then the unknown ones as they came.
    std::string encoded;
  };
  // In the first case, field 8 is not in the schema, while field 2 is. After parsing, field 2 is
  // written first and the unknown field 8 with 7 is appended unchanged. The last case keeps the
  // undeclared enum value 7 in its own field and writes it back as it came.
  const std::vector<Case> cases = {
      {"field 8 of an esport match block", Share(v2::AdditionEsportMoba()),
       Bytes("\x40\x07\x12\x01"
             "t"),
       Bytes("\x12\x01"
             "t"
             "\x40\x07")},
      {"field 5 of an interaction line", Share(v2::InteractionItem()),
       Bytes("\x28\x09\x1a\x01"
             "u"),
       Bytes("\x1a\x01"
             "u"
             "\x28\x09")},
      {"field 3 of an applet card", Share(v2::MdlDynApplet()),
       Bytes("\x1a\x01"
             "x"
             "\x08\x01"),
       Bytes("\x08\x01\x1a\x01"
             "x")},
      {"field 1 of a space search request", Share(v2::DynSpaceSearchDetailsReq()),
       Bytes("\x0a\x01"
             "q"
             "\x18\x08"),
       Bytes("\x18\x08\x0a\x01"
             "q")},
      {"field 3 of a campus brief", Share(v2::RcmdCampusBrief()),
       Bytes("\x1a\x01"
             "z"
             "\x08\x02"),
       Bytes("\x08\x02\x1a\x01"
             "z")},
      {"a page type that CampusHomePageType does not declare", Share(v2::CampusRcmdReq()), Bytes("\x38\x07"),
       Bytes("\x38\x07")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New() on the shared prototype gives an empty message of the same concrete type, so one loop
    // serves every schema.
    std::unique_ptr<google::protobuf::Message> decoded(c.prototype->New());
    ASSERT_TRUE(decoded->ParseFromString(c.received));
    // Comparing whole byte strings checks both that the unknown fields survive and where they land
    // on re-encoding.
    EXPECT_EQ(decoded->SerializeAsString(), c.encoded);
  }
}

TEST(DynamicWire, DecodingFollowsTheRulesOfOneofsMapsAndLists) {
  // Of two members of one oneof, the later one is kept.
  v2::ModuleDynamic content;
  // The bytes hold field 1 = 5 and then two empty members of the same oneof, fields 2 and 3. Each
  // member parsed replaces the previous one, so only field 3 remains chosen.
  ASSERT_TRUE(
      content.ParseFromString(Bytes("\x08\x05"
                                    "\x12\x00"
                                    "\x1a\x00")));
  EXPECT_EQ(content.module_item_case(), v2::ModuleDynamic::kDynPgc);
  EXPECT_FALSE(content.has_dyn_archive());
  EXPECT_EQ(content.type(), v2::mdl_dyn_draw) << "the kind is kept even where it names another member";

  // The word member under field 10 is parsed first and then replaced by the picture member under
  // field 11. Reading the word member afterwards gives its default, with no items.
  v2::AdditionVote2 vote;
  ASSERT_TRUE(
      vote.ParseFromString(Bytes("\x52\x00"
                                 "\x5a\x00")));
  EXPECT_EQ(vote.item_case(), v2::AdditionVote2::kAdditionVotePic);
  EXPECT_EQ(vote.addition_vote_word().item_size(), 0);

  // Fields 6 and 9 are both members of item. The later one, quiz, is kept.
  v2::CampusMngItem campus;
  ASSERT_TRUE(
      campus.ParseFromString(Bytes("\x32\x00"
                                   "\x4a\x00")));
  EXPECT_EQ(campus.item_case(), v2::CampusMngItem::kQuiz);

  // rid (7) between the members' numbers is no member of item.
  v2::ModuleAdditional additional;
  // vote2 under field 8 and rid under field 7 both survive, because rid lies outside the oneof.
  ASSERT_TRUE(
      additional.ParseFromString(Bytes("\x42\x00"
                                       "\x38\x05")));
  EXPECT_EQ(additional.item_case(), v2::ModuleAdditional::kVote2);
  EXPECT_EQ(additional.rid(), 5);

  // A repeated key keeps the last value; a key may be negative; an entry
  // without a value maps its key to an empty item.
  v2::DynServerDetailsReply details;
  // Each entry has the key under field 1 and the item under field 2, whose body 28 0n sets field
  // 5. Key 5 appears twice, with 1 and then 2. The third entry's key is -1, a sign-extended
  // ten-byte varint, and it has no value field.
  ASSERT_TRUE(
      details.ParseFromString(Bytes("\x0a\x06\x08\x05\x12\x02\x28\x01"
                                    "\x0a\x06\x08\x05\x12\x02\x28\x02"
                                    "\x0a\x0b\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01")));
  // The duplicate key collapses, leaving keys 5 and -1.
  ASSERT_EQ(details.items().size(), 2u);
  EXPECT_EQ(details.items().at(5).has_fold(), 2);
  ASSERT_EQ(details.items().count(-1), 1u);
  EXPECT_EQ(details.items().at(-1).ByteSizeLong(), 0u);

  // Lists of numbers are accepted unpacked, packed and mixed.
  v2::DynVoteReq votes;
  // Two unpacked varints under tag 0x10 are followed by a packed run under tag 0x12 holding one
  // element, 3. The values are appended in the order they arrive.
  ASSERT_TRUE(votes.ParseFromString(Bytes("\x10\x01\x10\x02\x12\x01\x03")));
  EXPECT_EQ(std::vector<int64_t>(votes.votes().begin(), votes.votes().end()), (std::vector<int64_t>{1, 2, 3}));

  // Tabs nest through back_up.
  v2::DynTab tab;
  // Tag 0x6a is field 13, length-delimited. The outer back_up (5 bytes) wraps an inner one (3
  // bytes), which holds title "b" under field 1.
  ASSERT_TRUE(
      tab.ParseFromString(Bytes("\x6a\x05\x6a\x03\x0a\x01"
                                "b")));
  EXPECT_EQ(tab.back_up().back_up().title(), "b");
}

// Reading through absent messages yields zero values, never a failure.
TEST(DynamicWire, AbsentMessagesReadAsZero) {
  // A default response has an empty list, and none of the reads below create anything.
  v2::DynSpaceRsp empty;
  EXPECT_EQ(empty.list_size(), 0);
  v2::Module module;
  // Neither a kind nor a member is set, so each chained getter below returns a default instance
  // and reads its zero field.
  EXPECT_EQ(module.module_item_case(), v2::Module::MODULE_ITEM_NOT_SET);
  EXPECT_EQ(module.module_author().author().name(), "");
  EXPECT_EQ(module.module_author().author().avatar().fallback_layers().layers_size(), 0);
  EXPECT_EQ(module.module_opus_summary().summary().text().nodes_size(), 0);
  EXPECT_EQ(module.module_author().decorate_card().fan().is_fan(), 0);
  EXPECT_EQ(module.module_dynamic().dyn_forward().item().extend().dyn_type(), 0);
  EXPECT_EQ(module.module_stat().like_info().animation().like_icon_id(), 0);

  // The mutable accessor alone chooses pic, even though the picture is empty.
  v2::Paragraph picture;
  picture.mutable_pic();
  EXPECT_EQ(picture.content_case(), v2::Paragraph::kPic);
  EXPECT_FALSE(picture.has_text());
  // Reading the unchosen text member returns its default instance, with no nodes.
  EXPECT_EQ(picture.text().nodes_size(), 0);
}

// Fields whose names carry capitals or C++ keywords are reached through the
// accessors protoc makes of them, and keep the peer's names in text form.
TEST(DynamicWire, RenamedAccessorsReachTheFieldsThePeerNames) {
  struct Case {
    std::string name;
    std::shared_ptr<const google::protobuf::Message> message;
    std::string text;
  };
  // The accessors are the field names in lower case, such as set_trackid for TrackId. DebugString
  // prints the names as declared in the schema, in text format with nested messages in braces.
  const std::vector<Case> cases = {
      {"module_likeUser", Share(With<v2::Module>([](auto& m) { m.mutable_module_likeuser(); })),
       "module_likeUser {\n}\n"},
      {"VipInfo.Type", Share(With<v2::VipInfo>([](auto& m) { m.set_type(2); })), "Type: 2\n"},
      {"Unfollow.TrackId", Share(With<v2::Unfollow>([](auto& m) { m.set_trackid("t"); })), "TrackId: \"t\"\n"},
      {"ModuleComment.cmtShowItem", Share(With<v2::ModuleComment>([](auto& m) { m.add_cmtshowitem(); })),
       "cmtShowItem {\n}\n"},
      {"DynRcmdUpExchangeReq.dislikeTs", Share(With<v2::DynRcmdUpExchangeReq>([](auto& m) { m.set_dislikets(7); })),
       "dislikeTs: 7\n"},
      {"MdlDynArchive names", Share(With<v2::MdlDynArchive>([](auto& m) {
         m.set_ispgc(true);
         m.set_inlineurl("i");
         m.set_episodeid(3);
         m.set_subtype(4);
         m.set_pgcseasonid(5);
       })),
       "isPGC: true\ninlineURL: \"i\"\nEpisodeId: 3\nSubType: 4\nPgcSeasonId: 5\n"},
      {"MdlDynArticle.templateID", Share(With<v2::MdlDynArticle>([](auto& m) { m.set_templateid(1); })),
       "templateID: 1\n"},
      {"MdlDynCommon names", Share(With<v2::MdlDynCommon>([](auto& m) {
         m.set_biztype(1);
         m.set_sketchid(2);
       })),
       "bizType: 1\nsketchID: 2\n"},
      {"MdlDynUGCSeason.inlineURL", Share(With<v2::MdlDynUGCSeason>([](auto& m) { m.set_inlineurl("u"); })),
       "inlineURL: \"u\"\n"},
      {"LayerTagConfig.comment_doubleClick_config",
       Share(With<avatar::v1::LayerTagConfig>([](auto& m) { m.mutable_comment_doubleclick_config(); })),
       "comment_doubleClick_config {\n}\n"},
      {"ThreePointItem default and delete", Share(With<v2::ThreePointItem>([](auto& m) {
         // delete and default are C++ keywords, so the generated names carry a trailing
         // underscore. The text form still prints type: delete and the field name default.
         m.set_type(v2::delete_);
         m.mutable_default_()->set_id("9");
       })),
       "type: delete\ndefault {\n  id: \"9\"\n}\n"},
  };
  // Each expected string is the whole DebugString output, so an extra or missing field fails the
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message->DebugString(), c.text);
  }
}

// A realistic space page: a picture post, an opus with a text summary, a
// forward of the picture post, and an opus whose summary is a link card,
// with the modules the platform sends beside the ones the collector reads.
v2::Module AuthorModule(int64_t mid, const std::string& name) {
  // Only the author's name is taken from this module by ReadPosts. The avatar layers, decorate
  // card, three-point items and weight add the nesting and maps a real page carries.
  v2::Module module;
  module.set_module_type(v2::module_author);
  v2::ModuleAuthor& author = *module.mutable_module_author();
  author.set_mid(mid);
  author.set_ptime_label_text("昨天 21:03");
  author.mutable_author()->set_mid(mid);
  author.mutable_author()->set_name(name);
  author.mutable_author()->set_face("https://i0.hdslb.com/bfs/face/a.jpg");
  author.mutable_author()->set_level(6);
  author.mutable_author()->mutable_vip()->set_type(2);
  author.mutable_author()->mutable_official()->set_type(1);
  avatar::v1::AvatarItem& face = *author.mutable_author()->mutable_avatar();
  face.set_mid(mid);
  face.mutable_container_size()->set_width(1.375);
  face.mutable_container_size()->set_height(1.375);
  avatar::v1::LayerGroup& group = *face.add_layers();
  group.set_group_id("pendant_avatar");
  avatar::v1::Layer& layer = *group.add_layers();
  layer.set_layer_id("face");
  layer.set_visible(true);
  layer.mutable_general_spec()->mutable_render_spec()->set_opacity(1);
  layer.mutable_resource()->mutable_res_image()->mutable_image_src()->mutable_remote()->set_url(
      "https://i0.hdslb.com/bfs/face/a.jpg");
  (*layer.mutable_layer_config()->mutable_tags())["GENERAL_CFG"].mutable_general_config();
  (*layer.mutable_layer_config()->mutable_tags())["LIVE_ANIME_CFG"].mutable_live_anime_config()->set_is_live(true);
  // The fan number is a string with leading zeros, so it is kept as text.
  author.mutable_decorate_card()->set_id(33);
  author.mutable_decorate_card()->mutable_fan()->set_number_str("000233");
  v2::ThreePointItem& share = *author.add_tp_list();
  share.set_type(v2::share);
  share.mutable_share()->set_title("分享");
  v2::ThreePointItem& remove = *author.add_tp_list();
  remove.set_type(v2::delete_);
  remove.mutable_default_()->set_title("删除");
  author.mutable_weight()->add_items()->mutable_dislike()->set_title("不感兴趣");
  return module;
}

// text and orig_text are set alike, but ReadPosts collects only orig_text, in the order the pieces
// are given.
v2::Module DescModule(const std::vector<std::pair<std::string, v2::DescType>>& pieces) {
  v2::Module module;
  module.set_module_type(v2::module_desc);
  for (const auto& [text, type] : pieces) {
    v2::Description& piece = *module.mutable_module_desc()->add_desc();
    piece.set_text(text);
    piece.set_orig_text(text);
    piece.set_type(type);
    // Only emoji pieces carry the emoji type and size fields.
    if (type == v2::desc_type_emoji) {
      piece.set_emoji_type(v2::emoji_new);
      piece.set_emoji_size(2);
      piece.mutable_emoji_size_spec()->set_width(40);
    }
  }
  return module;
}

// A single picture under the draw member. ReadPosts takes nothing from it.
v2::Module PicturesModule() {
  v2::Module module;
  module.set_module_type(v2::module_dynamic);
  v2::ModuleDynamic& content = *module.mutable_module_dynamic();
  content.set_type(v2::mdl_dyn_draw);
  v2::MdlDynDrawItem& picture = *content.mutable_dyn_draw()->add_items();
  picture.set_src("https://i0.hdslb.com/bfs/new_dyn/p.jpg");
  picture.set_width(1080);
  picture.set_height(1920);
  picture.set_size(245.5f);
  return module;
}

// The same counts go into whichever member the flag selects. A forwarding item uses
// module_stat_forward, which the later test checks against has_module_stat.
v2::Module StatModule(bool forwarded) {
  v2::Module module;
  module.set_module_type(forwarded ? v2::module_stat_forward : v2::module_stat);
  v2::ModuleStat& stat = forwarded ? *module.mutable_module_stat_forward() : *module.mutable_module_stat();
  stat.set_repost(3);
  stat.set_like(120);
  stat.set_reply(14);
  return module;
}

// The title paragraph is never read by ReadPosts, so its text does not show up in kSpacePosts.
// Only the raw_text of each summary node is collected. With an empty list no text node is added,
// which leaves the summary open for the link card set in SpacePage.
v2::Module SummaryModule(const std::vector<std::string>& nodes) {
  v2::Module module;
  module.set_module_type(v2::module_opus_summary);
  v2::ModuleOpusSummary& summary = *module.mutable_module_opus_summary();
  summary.mutable_title()->set_para_type(v2::Paragraph::TEXT);
  v2::TextNode& title = *summary.mutable_title()->mutable_text()->add_nodes();
  title.set_node_type(v2::TextNode::WORDS);
  title.set_raw_text("标题");
  summary.mutable_summary()->set_para_type(v2::Paragraph::TEXT);
  summary.mutable_summary()->mutable_para_format()->set_align(v2::Paragraph::LEFT);
  for (const std::string& text : nodes) {
    v2::TextNode& node = *summary.mutable_summary()->mutable_text()->add_nodes();
    node.set_node_type(v2::TextNode::WORDS);
    node.set_raw_text(text);
    node.mutable_word()->set_words(text);
    node.mutable_word()->set_font_size(17);
    node.mutable_word()->mutable_style()->set_bold(true);
  }
  summary.set_summary_jump_btn_text("查看全文");
  summary.add_covers()->set_src("https://i0.hdslb.com/bfs/new_dyn/c.jpg");
  return module;
}

v2::DynamicItem Item(v2::DynamicType kind, const std::string& id, const std::string& business_id, int64_t type,
                     std::vector<v2::Module> modules) {
  // card_type and item_type both take the same kind.
  v2::DynamicItem item;
  item.set_card_type(kind);
  item.set_item_type(kind);
  // Each module is moved into the item, so the vector passed in is left with emptied modules.
  for (v2::Module& module : modules) *item.add_modules() = std::move(module);
  // These three extension fields are what ReadPosts copies into a Post. The uid, history report
  // and empty feature gate only make the item fuller.
  item.mutable_extend()->set_dyn_id_str(id);
  item.mutable_extend()->set_business_id(business_id);
  item.mutable_extend()->set_dyn_type(type);
  item.mutable_extend()->set_uid(7);
  (*item.mutable_extend()->mutable_history_report())["dyn_id"] = id;
  item.mutable_extend()->mutable_feature_gate();
  return item;
}

v2::DynSpaceRsp SpacePage() {
  v2::DynSpaceRsp page;
  // Kept under a name so the forwarding item can embed this same item whole further down.
  v2::DynamicItem pictures =
      Item(v2::draw, "912345678901234001", "301", 2,
           {AuthorModule(7, "晚风"), DescModule({{"今天的晚霞", v2::desc_type_text}, {"[doge]", v2::desc_type_emoji}}),
            PicturesModule(), StatModule(false)});
  *page.add_list() = pictures;

  *page.add_list() = Item(v2::article, "912345678901234002", "302", 64,
                          {AuthorModule(7, "晚风"), SummaryModule({"第一段", "第二段"}), StatModule(false)});

  // The forwarding module wraps a full copy of the picture post. The test later checks that it
  // equals the first list item.
  v2::Module forward;
  forward.set_module_type(v2::module_dynamic);
  forward.mutable_module_dynamic()->set_type(v2::mdl_dyn_forward);
  *forward.mutable_module_dynamic()->mutable_dyn_forward()->mutable_item() = pictures;
  // The forward's business_id is the original post's id, which is what kSpacePosts expects in that
  // position.
  v2::DynamicItem forwarding = Item(v2::forward, "912345678901234003", "912345678901234001", 1,
                                    {AuthorModule(8, "转发的人"), DescModule({{"转发理由", v2::desc_type_text}}),
                                     std::move(forward), StatModule(true)});
  forwarding.mutable_extend()->set_orig_dyn_id_str("912345678901234001");
  forwarding.mutable_extend()->set_orig_dyn_type(v2::draw);
  *page.add_list() = std::move(forwarding);

  // No text nodes are added, and the link card then chooses the summary's content. ReadPosts sees
  // that the content is not text and takes no texts from this post, so its entry in kSpacePosts is
  // empty.
  v2::Module card = SummaryModule({});
  card.mutable_module_opus_summary()->mutable_summary()->mutable_link_card()->mutable_additional_card()->set_type(
      v2::additional_type_vote);
  // ReadPosts ignores the vote and bottom modules. They are here so the page decodes with every
  // module kind the platform sends.
  v2::Module vote;
  vote.set_module_type(v2::module_additional);
  vote.mutable_module_additional()->set_type(v2::additional_type_vote);
  v2::AdditionVote2& poll = *vote.mutable_module_additional()->mutable_vote2();
  poll.set_title("投票");
  poll.set_total(12);
  v2::AdditionVoteWordItem& option = *poll.mutable_addition_vote_word()->add_item();
  option.set_title("好");
  // 33.33 is not exact in binary, but a double travels as its eight raw bytes, so the decoded
  // value compares equal.
  option.set_persent(33.33);
  v2::Module buttom;
  buttom.set_module_type(v2::module_bottom);
  buttom.mutable_module_buttom()->add_interaction_icons(v2::ModuleButtom::ICON_COMMENT);
  *page.add_list() = Item(v2::article, "912345678901234004", "304", 64,
                          {AuthorModule(7, "晚风"), std::move(card), std::move(vote), std::move(buttom)});

  // The reply's offset is kNextOffset, which the second request in the first test sends back.
  page.set_history_offset(kNextOffset);
  page.set_has_more(true);
  return page;
}

// What the space collector takes from one feed item.
struct Post {
  std::string dyn_id;
  std::string business_id;
  int64_t dyn_type = 0;
  std::vector<std::string> texts;
  std::string author;

  // The defaulted comparison checks every member in declaration order, so EXPECT_EQ on whole
  // vectors of posts works.
  bool operator==(const Post&) const = default;
};

// Gives gtest a readable form of a Post when a comparison fails. Each text is followed by a
// semicolon.
std::ostream& operator<<(std::ostream& out, const Post& p) {
  out << "{" << p.dyn_id << ", " << p.business_id << ", " << p.dyn_type << ", [";
  for (const std::string& text : p.texts) out << text << ";";
  return out << "], " << p.author << "}";
}

// Reads a page as the collector does: of each module only the member set,
// and of that only the texts and the author's name.
std::vector<Post> ReadPosts(const v2::DynSpaceRsp& page) {
  // Only the item's own modules are walked. Modules inside a forwarded item are not visited, so a
  // forward contributes only its own reason text and author.
  std::vector<Post> posts;
  for (const v2::DynamicItem& item : page.list()) {
    Post post{item.extend().dyn_id_str(), item.extend().business_id(), item.extend().dyn_type(), {}, ""};
    for (const v2::Module& module : item.modules()) {
      // The switch goes by the member actually set, not by module_type. A module whose kind names
      // another member is read by what it holds.
      switch (module.module_item_case()) {
        case v2::Module::kModuleDesc:
          for (const v2::Description& piece : module.module_desc().desc()) post.texts.push_back(piece.orig_text());
          break;
        case v2::Module::kModuleOpusSummary: {
          const v2::Paragraph& summary = module.module_opus_summary().summary();
          // A summary whose content is a link card, or anything other than text, adds nothing.
          if (summary.content_case() != v2::Paragraph::kText) break;
          for (const v2::TextNode& node : summary.text().nodes()) post.texts.push_back(node.raw_text());
          break;
        }
        case v2::Module::kModuleAuthor:
          // If an item had several author modules, the last one read would win.
          post.author = module.module_author().author().name();
          break;
        default:
          break;
      }
    }
    posts.push_back(std::move(post));
  }
  return posts;
}

// The expected reading of SpacePage, one post per list item, in list order.
const std::vector<Post> kSpacePosts = {
    {"912345678901234001", "301", 2, {"今天的晚霞", "[doge]"}, "晚风"},
    {"912345678901234002", "302", 64, {"第一段", "第二段"}, "晚风"},
    {"912345678901234003", "912345678901234001", 1, {"转发理由"}, "转发的人"},
    {"912345678901234004", "304", 64, {}, "晚风"},
};

TEST(DynamicWire, SpacePageDecodesWholeAndReadsAsTheCollectorReadsIt) {
  const v2::DynSpaceRsp sent = SpacePage();
  v2::DynSpaceRsp page;
  // A single encode and decode must give back every field, including maps, doubles and the deeply
  // nested forward.
  ASSERT_TRUE(page.ParseFromString(sent.SerializeAsString()));
  // MessageDifferencer compares field by field, so map entries match whatever order they arrived
  // in.
  EXPECT_TRUE(MessageDifferencer::Equals(page, sent));
  // Encoded again, it decodes to the same fields (map entries may change
  // their order on the wire).
  v2::DynSpaceRsp again;
  ASSERT_TRUE(again.ParseFromString(page.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(again, sent));

  EXPECT_EQ(ReadPosts(page), kSpacePosts);
  EXPECT_EQ(page.history_offset(), kNextOffset);
  EXPECT_TRUE(page.has_more());

  // The forwarded item comes whole, with its own modules and extension.
  const v2::DynamicItem& forwarded = page.list(2).modules(2).module_dynamic().dyn_forward().item();
  EXPECT_TRUE(MessageDifferencer::Equals(forwarded, page.list(0)));
  EXPECT_EQ(page.list(2).modules(3).module_item_case(), v2::Module::kModuleStatForward);
  EXPECT_FALSE(page.list(2).modules(3).has_module_stat());
  // The avatar's layers decode with the author's card.
  const v2::UserInfo& author = page.list(0).modules(0).module_author().author();
  const auto& tags = author.avatar().layers(0).layers(0).layer_config().tags();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_TRUE(tags.at("LIVE_ANIME_CFG").live_anime_config().is_live());
  // For the fourth item, modules are author, link card, vote and bottom, so index 2 holds the
  // vote.
  EXPECT_EQ(page.list(3).modules(2).module_additional().vote2().addition_vote_word().item(0).persent(), 33.33);
}

// A feed service on loopback. DynSpace answers the space page, fails for
// kFailingUid, and for kDeepUid answers items forwarding one another until
// the reply nests `page` levels deep (the reply counting as 1).
constexpr int64_t kFailingUid = 404;
// With this uid the request's page field is used as the nesting depth rather than as a page
// number.
constexpr int64_t kDeepUid = 10000;

// Besides DynSpace, the service fills a few fields in three replies, and every operation that
// replies with NoReply returns OK with an empty message.
class FeedService final : public v2::Dynamic::Service {
 public:
  // Returns a copy taken under the lock, because handlers record requests on the server's threads.
  std::vector<v2::DynSpaceReq> space_requests() {
    absl::MutexLock lock(&mu_);
    return space_requests_;
  }

 private:
  // Requests for kFailingUid and kDeepUid return before being recorded. Only space-page requests
  // land in space_requests_.
  grpc::Status DynSpace(grpc::ServerContext*, const v2::DynSpaceReq* request, v2::DynSpaceRsp* reply) override {
    // The client test expects this code as kNotFound, with the message "-404" passed through
    // unchanged.
    if (request->host_uid() == kFailingUid) return grpc::Status(grpc::StatusCode::NOT_FOUND, "-404");
    if (request->host_uid() == kDeepUid) {
      Nest(*reply, request->page());
      return grpc::Status::OK;
    }
    {
      absl::MutexLock lock(&mu_);
      space_requests_.push_back(*request);
    }
    *reply = SpacePage();
    return grpc::Status::OK;
  }

  // Levels below the reply: item, module, content module, forward, item, ...
  static void Nest(v2::DynSpaceRsp& reply, int64_t levels) {
    if (levels < 2) return;
    v2::DynamicItem* item = reply.add_list();
    int64_t level = 2;
    while (level < levels) {
      v2::Module* module = item->add_modules();
      // The module just added is left empty when the count runs out here, so no member is set.
      if (++level == levels) return;
      v2::ModuleDynamic* content = module->mutable_module_dynamic();
      if (++level == levels) return;
      v2::MdlDynForward* forward = content->mutable_dyn_forward();
      if (++level == levels) return;
      item = forward->mutable_item();
      ++level;
    }
  }

  // A status of 1 lets the client test tell this reply from an empty one.
  grpc::Status FetchTabSetting(grpc::ServerContext*, const v2::NoReq*, v2::FetchTabSettingReply* reply) override {
    reply->set_status(1);
    return grpc::Status::OK;
  }
  // Inside the service's scope DynTab and TopicList name the operations.
  grpc::Status DynTab(grpc::ServerContext*, const v2::DynTabReq*, v2::DynTabReply* reply) override {
    v2::DynTab* tab = reply->add_dyn_tab();
    tab->set_title("综合");
    tab->mutable_back_up()->set_title("视频");
    return grpc::Status::OK;
  }
  grpc::Status TopicList(grpc::ServerContext*, const v2::TopicListReq*, v2::TopicListReply* reply) override {
    reply->set_has_more(true);
    reply->set_offset("t2");
    return grpc::Status::OK;
  }
  // These handlers leave the reply untouched, so it goes out with no fields.
  grpc::Status DynAllUpdOffset(grpc::ServerContext*, const v2::DynAllUpdOffsetReq*, v2::NoReply*) override {
    return grpc::Status::OK;
  }
  grpc::Status DynThumb(grpc::ServerContext*, const v2::DynThumbReq*, v2::NoReply*) override {
    return grpc::Status::OK;
  }
  grpc::Status DynVideoUpdOffset(grpc::ServerContext*, const v2::DynVideoUpdOffsetReq*, v2::NoReply*) override {
    return grpc::Status::OK;
  }
  grpc::Status SetDecision(grpc::ServerContext*, const v2::SetDecisionReq*, v2::NoReply*) override {
    return grpc::Status::OK;
  }
  grpc::Status SetRecentCampus(grpc::ServerContext*, const v2::SetRecentCampusReq*, v2::NoReply*) override {
    return grpc::Status::OK;
  }
  grpc::Status SubscribeCampus(grpc::ServerContext*, const v2::SubscribeCampusReq*, v2::NoReply*) override {
    return grpc::Status::OK;
  }
  grpc::Status UnfollowMatch(grpc::ServerContext*, const v2::UnfollowMatchReq*, v2::NoReply*) override {
    return grpc::Status::OK;
  }
  grpc::Status UpdateTabSetting(grpc::ServerContext*, const v2::UpdateTabSettingReq*, v2::NoReply*) override {
    return grpc::Status::OK;
  }

  // Guards space_requests_, which handler threads write and the test thread reads.
  absl::Mutex mu_;
  std::vector<v2::DynSpaceReq> space_requests_ ABSL_GUARDED_BY(mu_);
};

class DynamicClientTest : public testing::Test {
 protected:
  // An assertion failing in SetUp stops the test before any call is made on a server that did not
  // start.
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    client_ = v2::NewDynamicClient(rpc::Connection{server_.channel()});
  }

  // The depth of a reply made by FeedService::Nest.
  static int Levels(const v2::DynSpaceRsp& reply) {
    if (reply.list_size() == 0) return 1;
    int levels = 2;
    // Only the first item and its first module are followed, as Nest builds just one at each
    // level.
    for (const v2::DynamicItem* item = &reply.list(0); item->modules_size() > 0;) {
      const v2::Module& module = item->modules(0);
      ++levels;
      if (!module.has_module_dynamic()) break;
      ++levels;
      if (!module.module_dynamic().has_dyn_forward()) break;
      ++levels;
      if (!module.module_dynamic().dyn_forward().has_item()) break;
      ++levels;
      item = &module.module_dynamic().dyn_forward().item();
    }
    return levels;
  }

  // DynSpace on a queue this thread drives.
  absl::StatusOr<rpc::Decoded<v2::DynSpaceRsp>> DynSpace(const v2::DynSpaceReq& request) {
    return CallOnQueue(*client_, &v2::DynamicClient::DynSpace, request);
  }

  // The uid makes the service answer with a nested reply, and page carries the depth wanted.
  absl::StatusOr<rpc::Decoded<v2::DynSpaceRsp>> Deep(int levels) {
    v2::DynSpaceReq request;
    request.set_host_uid(kDeepUid);
    request.set_page(levels);
    return DynSpace(request);
  }

  // Members are built in declaration order and destroyed in reverse. The service therefore exists
  // before the server that takes it and outlives that server.
  FeedService service_;
  testing_support::LoopbackServer server_{service_};
  std::unique_ptr<v2::DynamicClient> client_;
};

TEST_F(DynamicClientTest, SpacePageArrivesWholeForTheRequestSent) {
  // Goes through the real channel, so both the request encoding and the reply decoding are
  // checked.
  absl::StatusOr<rpc::Decoded<v2::DynSpaceRsp>> page = DynSpace(SpaceRequest(12345, "", 1));
  ASSERT_TRUE(page.ok()) << page.status();
  EXPECT_TRUE(MessageDifferencer::Equals(**page, SpacePage()));
  EXPECT_EQ(ReadPosts(**page), kSpacePosts);

  // Exactly one request was recorded, and it must equal the one sent, field for field.
  const std::vector<v2::DynSpaceReq> received = service_.space_requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(received[0], SpaceRequest(12345, "", 1)));
  // The full method path the client sends, with the package, service and operation names.
  EXPECT_EQ(v2::kDynSpaceMethod, "/bilibili.app.dynamic.v2.Dynamic/DynSpace");
}

TEST_F(DynamicClientTest, FailedCallGivesTheCallsErrorAndNoReply) {
  // The service rejects this uid before recording it, so the call fails with the server's status.
  absl::StatusOr<rpc::Decoded<v2::DynSpaceRsp>> page = DynSpace(SpaceRequest(kFailingUid, "", 1));
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(page.status().message(), "-404");
}

TEST_F(DynamicClientTest, OperationsReplyingNoReplySucceedWithAnEmptyMessage) {
  using Client = v2::DynamicClient;
  // Each call sends an empty request. The replies should succeed and carry no bytes.
  const std::vector<std::pair<std::string, std::function<absl::StatusOr<rpc::Decoded<v2::NoReply>>()>>> calls = {
      {"DynAllUpdOffset", [&] { return CallOnQueue(*client_, &Client::DynAllUpdOffset, v2::DynAllUpdOffsetReq()); }},
      {"DynThumb", [&] { return CallOnQueue(*client_, &Client::DynThumb, v2::DynThumbReq()); }},
      {"DynVideoUpdOffset",
       [&] { return CallOnQueue(*client_, &Client::DynVideoUpdOffset, v2::DynVideoUpdOffsetReq()); }},
      {"SetDecision", [&] { return CallOnQueue(*client_, &Client::SetDecision, v2::SetDecisionReq()); }},
      {"SetRecentCampus", [&] { return CallOnQueue(*client_, &Client::SetRecentCampus, v2::SetRecentCampusReq()); }},
      {"SubscribeCampus", [&] { return CallOnQueue(*client_, &Client::SubscribeCampus, v2::SubscribeCampusReq()); }},
      {"UnfollowMatch", [&] { return CallOnQueue(*client_, &Client::UnfollowMatch, v2::UnfollowMatchReq()); }},
      {"UpdateTabSetting", [&] { return CallOnQueue(*client_, &Client::UpdateTabSetting, v2::UpdateTabSettingReq()); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    absl::StatusOr<rpc::Decoded<v2::NoReply>> reply = call();
    ASSERT_TRUE(reply.ok()) << reply.status();
    EXPECT_EQ((*reply)->ByteSizeLong(), 0u);
  }
}

TEST_F(DynamicClientTest, OperationsTakingOrNamedLikeMessagesReachTheirMethods) {
  // FetchTabSetting takes the empty NoReq, and its reply must come back with the status the
  // service set.
  absl::StatusOr<rpc::Decoded<v2::FetchTabSettingReply>> setting =
      CallOnQueue(*client_, &v2::DynamicClient::FetchTabSetting, v2::NoReq());
  ASSERT_TRUE(setting.ok()) << setting.status();
  EXPECT_EQ((*setting)->status(), 1);

  // DynTab and TopicList are also message names, so these calls check that the client reaches the
  // operations.
  absl::StatusOr<rpc::Decoded<v2::DynTabReply>> tabs =
      CallOnQueue(*client_, &v2::DynamicClient::DynTab, v2::DynTabReq());
  ASSERT_TRUE(tabs.ok()) << tabs.status();
  ASSERT_EQ((*tabs)->dyn_tab_size(), 1);
  EXPECT_EQ((*tabs)->dyn_tab(0).back_up().title(), "视频");

  absl::StatusOr<rpc::Decoded<v2::TopicListReply>> topics =
      CallOnQueue(*client_, &v2::DynamicClient::TopicList, v2::TopicListReq());
  ASSERT_TRUE(topics.ok()) << topics.status();
  EXPECT_EQ((*topics)->offset(), "t2");
}

TEST_F(DynamicClientTest, ForwardsNestedTenThousandLevelsDecode) {
  // The reply is built exactly kMaxNestedLevels deep, and counting it back must give 10000.
  absl::StatusOr<rpc::Decoded<v2::DynSpaceRsp>> reply = Deep(schema::kMaxNestedLevels);
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(Levels(**reply), 10000);
}

TEST_F(DynamicClientTest, ForwardsNestedOneLevelMoreFailTheCall) {
  // One level beyond the limit must fail the whole call. The status must be kInternal carrying
  // rpc::kReplyDecodeError, with no partial reply.
  absl::StatusOr<rpc::Decoded<v2::DynSpaceRsp>> reply = Deep(schema::kMaxNestedLevels + 1);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(reply.status().message(), rpc::kReplyDecodeError);
}

}  // namespace
