// The task-server messages against bytes assembled by hand from the wire
// format (field numbers and types of the schema), not by our own encoder.
#include <string>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/service/private/private.pb.h"

namespace {

// The string is built from the array length N minus the closing NUL rather than from a char
// pointer, so embedded zero bytes are kept. Example: Bytes("\x20\x04\x20\x05") has N = 5 and gives
// four bytes.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// nanos defaults to zero, so At(1700000000) is a whole second.
google::protobuf::Timestamp At(int64_t seconds, int32_t nanos = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

// A reply with one task of each executed kind, in this order: new_rank,
// old_rank (packed exist_number), grab_list, dynamic_reply, space_dynamic.
const std::string kReply = Bytes(
    "\x0a\x01\x77\x12\x2a\x0a\x14\x08\xe9\x07\x10\xac\x02\x18\x80\xe2"
    "\xcf\xaa\x06\x22\x06\xe6\x98\x9f\xe7\xa9\xba\xa2\x06\x02\x6e\x31"
    "\xaa\x06\x01\x78\xb2\x06\x08\x08\x80\xe2\xcf\xaa\x06\x10\x05\x12"
    "\x26\x12\x10\x08\xea\x07\x10\x32\x1a\x03\x6f\x6c\x64\x22\x04\x01"
    "\x02\xac\x02\xa2\x06\x02\x6f\x31\xaa\x06\x01\x78\xb2\x06\x08\x08"
    "\x80\xe2\xcf\xaa\x06\x10\x05\x12\x1f\x1a\x09\x08\x2a\x12\x05\x61"
    "\x6c\x69\x63\x65\xa2\x06\x02\x67\x31\xaa\x06\x01\x78\xb2\x06\x08"
    "\x08\x80\xe2\xcf\xaa\x06\x10\x05\x12\x2d\x2a\x17\x08\x81\x80\xe8"
    "\xce\xb4\xa7\xdc\xbe\x0c\x10\x02\x18\x7b\x20\x11\x28\x07\x32\x03"
    "\x62\x6f\x62\xa2\x06\x02\x64\x31\xaa\x06\x01\x78\xb2\x06\x08\x08"
    "\x80\xe2\xcf\xaa\x06\x10\x05\x12\x18\x5a\x02\x08\x63\xa2\x06\x02"
    "\x73\x31\xaa\x06\x01\x78\xb2\x06\x08\x08\x80\xe2\xcf\xaa\x06\x10"
    "\x05");

// Parses the hand-built reply, checks every field of all five tasks, then re-encodes it. The last
// check passes only if the encoder writes fields in the same order and form as the hand-written
// bytes, including the packed list.
TEST(TaskWire, DecodesOneTaskOfEachExecutedKind) {
  private_::TaskReleaseReply reply;
  ASSERT_TRUE(reply.ParseFromString(kReply));
  EXPECT_EQ(reply.client_name(), "w");
  ASSERT_EQ(reply.task_style_size(), 5);

  const auto& new_rank = reply.task_style(0);
  EXPECT_EQ(new_rank.task_id(), "n1");
  EXPECT_EQ(new_rank.task_style(), "x");
  EXPECT_EQ(new_rank.time().seconds(), 1700000000);
  EXPECT_EQ(new_rank.time().nanos(), 5);
  // The case is asserted before any member is read, because the accessor of an unset member
  // returns a default instance and the later checks would fail with misleading zeros.
  ASSERT_EQ(new_rank.style_case(), private_::TaskStyle::kNewRankTask);
  EXPECT_EQ(new_rank.new_rank_task().item_id(), 1001);
  EXPECT_EQ(new_rank.new_rank_task().count(), 300);
  EXPECT_EQ(new_rank.new_rank_task().sale_time(), 1700000000);
  // The name is multibyte UTF-8, so this also checks that the length prefix counts bytes, not
  // characters.
  EXPECT_EQ(new_rank.new_rank_task().name(), "星空");

  const auto& old_rank = reply.task_style(1);
  ASSERT_EQ(old_rank.style_case(), private_::TaskStyle::kOldRankTask);
  EXPECT_EQ(old_rank.task_id(), "o1");
  EXPECT_EQ(old_rank.old_rank_task().item_id(), 1002);
  EXPECT_EQ(old_rank.old_rank_task().count(), 50);
  EXPECT_EQ(old_rank.old_rank_task().name(), "old");
  // The repeated field is copied into a vector so the whole list is compared at once and both
  // sides are printed on failure.
  EXPECT_EQ(std::vector<int64_t>(old_rank.old_rank_task().exist_number().begin(),
                                 old_rank.old_rank_task().exist_number().end()),
            (std::vector<int64_t>{1, 2, 300}));

  const auto& grab = reply.task_style(2);
  ASSERT_EQ(grab.style_case(), private_::TaskStyle::kGrabListTask);
  EXPECT_EQ(grab.grab_list_task().mid(), 42);
  EXPECT_EQ(grab.grab_list_task().uname(), "alice");

  const auto& dynamic = reply.task_style(3);
  ASSERT_EQ(dynamic.style_case(), private_::TaskStyle::kDynamicReplyTask);
  const auto& d = dynamic.dynamic_reply_task();
  // This id is larger than 2^32, so it checks that a long varint decodes into a 64-bit field
  // without truncation.
  EXPECT_EQ(d.dynamic_id(), 900000000000000001);
  EXPECT_EQ(d.dynamic_type(), 2);
  EXPECT_EQ(d.oid(), 123);
  EXPECT_EQ(d.comment_type(), 17);
  EXPECT_EQ(d.mid(), 7);
  EXPECT_EQ(d.uname(), "bob");

  const auto& space = reply.task_style(4);
  ASSERT_EQ(space.style_case(), private_::TaskStyle::kSpaceDynamicTask);
  EXPECT_EQ(space.space_dynamic_task().mid(), 99);

  // Our encoder writes the same bytes back.
  EXPECT_EQ(reply.SerializeAsString(), kReply);
}

TEST(TaskWire, ListIsAcceptedUnpackedToo) {
  // exist_number = [4, 5] written as two unpacked varints of field 4.
  private_::OldRankTask task;
  // Elements are appended in the order they are read, so index 1 holds the second varint.
  ASSERT_TRUE(task.ParseFromString(Bytes("\x20\x04\x20\x05")));
  ASSERT_EQ(task.exist_number_size(), 2);
  EXPECT_EQ(task.exist_number(1), 5);
}

TEST(TaskWire, MemberEightIsACollectionHolderRank) {
  private_::TaskReleaseReply reply;
  ASSERT_TRUE(
      reply.ParseFromString(Bytes("\x12\x12\x42\x0b\x08\x03\x10\x04\x18\x05\x22\x03\x65\x76\x65\xa2"
                                  "\x06\x02\x63\x38")));
  ASSERT_EQ(reply.task_style_size(), 1);
  const auto& task = reply.task_style(0);
  EXPECT_EQ(task.task_id(), "c8");
  ASSERT_EQ(task.style_case(), private_::TaskStyle::kCollectionHolderRankTask);
  // The member's type is CollectionHolderRank, even though its case is named for a task.
  const private_::CollectionHolderRank& record = task.collection_holder_rank_task();
  EXPECT_EQ(record.act_id(), 3);
  EXPECT_EQ(record.card_type_id(), 4);
  EXPECT_EQ(record.mid(), 5);
  EXPECT_EQ(record.uname(), "eve");
}

TEST(TaskWire, TaskWithoutMemberKeepsItsIdAndUnknownFields) {
  const std::string bytes = Bytes("\x12\x07\xa2\x06\x01\x7a\xc0\x0c\x09");
  private_::TaskReleaseReply reply;
  ASSERT_TRUE(reply.ParseFromString(bytes));
  ASSERT_EQ(reply.task_style_size(), 1);
  EXPECT_EQ(reply.task_style(0).task_id(), "z");
  // No member appears on the wire, so the case stays unset; the parser does not choose a default
  // member.
  EXPECT_EQ(reply.task_style(0).style_case(), private_::TaskStyle::STYLE_NOT_SET);
  EXPECT_FALSE(reply.task_style(0).has_new_rank_task());
  EXPECT_EQ(reply.task_style(0).new_rank_task().item_id(), 0) << "absent member reads as zero";
  // Byte equality holds here because the known field comes before the unknown one in the input,
  // which is the order the encoder writes.
  EXPECT_EQ(reply.SerializeAsString(), bytes) << "field 200 is kept and written back";
}

TEST(TaskWire, UnknownFieldsSurviveAfterKnownOnes) {
  // TaskStyle: task_id "u1", then unknown fields 50 (varint) and 60 (bytes).
  const std::string bytes = Bytes("\xa2\x06\x02\x75\x31\x90\x03\xb9\x60\xe2\x03\x02\x7a\x7a");
  private_::TaskStyle task;
  ASSERT_TRUE(task.ParseFromString(bytes));
  EXPECT_EQ(task.task_id(), "u1");
  EXPECT_EQ(task.SerializeAsString(), bytes);

  // Known fields are written first, unknown ones after them.
  private_::TaskStyle reordered;
  // Moving the first five bytes to the end changes the order in which the parser meets the fields.
  // The output still equals the original bytes, so the order of the output is fixed by the encoder
  // and not by the order of the input.
  ASSERT_TRUE(reordered.ParseFromString(bytes.substr(5) + bytes.substr(0, 5)));
  EXPECT_EQ(reordered.SerializeAsString(), bytes);
}

TEST(TaskWire, EmptyReplyHasNoTasks) {
  private_::TaskReleaseReply reply;
  // Zero bytes are a valid encoding of a message with every field at its default, so the parse
  // succeeds.
  ASSERT_TRUE(reply.ParseFromString(std::string()));
  EXPECT_EQ(reply.task_style_size(), 0);
  EXPECT_EQ(reply.client_name(), "");
}

TEST(TaskWire, CapacityMapEncodesEntriesAsKeyAndValue) {
  private_::TaskReleaseReq request;
  (*request.mutable_max_count())["grab_list"] = 3;
  // Entry: field 1 of the request; key field 1, value field 2.
  EXPECT_EQ(request.SerializeAsString(), Bytes("\x0a\x0d\x0a\x09grab_list\x10\x03"));

  // A repeated key keeps the last value read.
  private_::TaskReleaseReq twice;
  ASSERT_TRUE(twice.ParseFromString(Bytes("\x0a\x05\x0a\x01k\x10\x01\x0a\x05\x0a\x01k\x10\x07")));
  // A size of 1 shows that the duplicate entries are merged under one key, not kept twice.
  ASSERT_EQ(twice.max_count().size(), 1u);
  EXPECT_EQ(twice.max_count().at("k"), 7);
}

// Builds a SuitOwner with all five fields set; the time has zero nanos because At is called with
// seconds only.
private_::SuitOwner Owner(int64_t item, int64_t number, int64_t mid, std::string uname, int64_t seconds) {
  private_::SuitOwner owner;
  owner.set_item_id(item);
  owner.set_number(number);
  owner.set_mid(mid);
  owner.set_uname(std::move(uname));
  *owner.mutable_time() = At(seconds);
  return owner;
}

// Every result case shares the client name "w1" and the time 1700000100, so the cases differ only
// in task id, task type and the result member, and those shared bytes repeat across the expected
// encodings.
private_::ResultUploadReq Upload(std::string task_id, std::string task_type) {
  private_::ResultUploadReq upload;
  upload.set_client_name("w1");
  auto* style = upload.mutable_result_style();
  style->set_task_id(std::move(task_id));
  style->set_task_type(std::move(task_type));
  *style->mutable_time() = At(1700000100);
  return upload;
}

// One round-trip case: name labels failures through SCOPED_TRACE, upload is built with setters,
// and bytes is the expected encoding assembled by hand.
struct ResultCase {
  std::string name;
  private_::ResultUploadReq upload;
  std::string bytes;
};

// Builds one case per result kind: new_rank, old_rank, grab_list, dynamic_reply and space_dynamic.
// Each expected byte string must follow the field order the encoder writes, or the encode check
// fails even when the decoded message would match.
std::vector<ResultCase> ResultCases() {
  std::vector<ResultCase> cases;

  auto new_rank = Upload("n1", "new_rank");
  // Calling a mutable_ accessor selects that member of result_style's oneof.
  auto* n = new_rank.mutable_result_style()->mutable_new_rank_result();
  n->set_item_id(1001);
  n->set_count(300);
  n->set_name("星空");
  *n->add_suit_owner() = Owner(1001, 7, 55, "u", 1700000050);
  cases.push_back({"new_rank", new_rank,
                   Bytes("\x0a\x02\x77\x31\x12\x3d\x0a\x22\x08\xe9\x07\x10\xac\x02\x1a\x06"
                         "\xe6\x98\x9f\xe7\xa9\xba\x22\x12\x08\xe9\x07\x10\x07\x18\x37\x22"
                         "\x01\x75\x52\x06\x08\xb2\xe2\xcf\xaa\x06\xa2\x06\x02\x6e\x31\xaa"
                         "\x06\x08\x6e\x65\x77\x5f\x72\x61\x6e\x6b\xb2\x06\x06\x08\xe4\xe2"
                         "\xcf\xaa\x06")});

  auto old_rank = Upload("o1", "old_rank");
  auto* o = old_rank.mutable_result_style()->mutable_old_rank_result();
  o->set_item_id(1002);
  o->set_count(50);
  o->set_name("old");
  *o->add_suit_owner() = Owner(1002, 3, 56, "v", 1700000051);
  cases.push_back({"old_rank", old_rank,
                   Bytes("\x0a\x02\x77\x31\x12\x39\x12\x1e\x08\xea\x07\x10\x32\x1a\x03\x6f"
                         "\x6c\x64\x22\x12\x08\xea\x07\x10\x03\x18\x38\x22\x01\x76\x52\x06"
                         "\x08\xb3\xe2\xcf\xaa\x06\xa2\x06\x02\x6f\x31\xaa\x06\x08\x6f\x6c"
                         "\x64\x5f\x72\x61\x6e\x6b\xb2\x06\x06\x08\xe4\xe2\xcf\xaa\x06")});

  auto grab = Upload("g1", "grab_list");
  auto* g = grab.mutable_result_style()->mutable_grab_list_result();
  g->set_mid(42);
  g->set_uname("alice");
  *g->add_suit_owner() = Owner(9, 12, 42, "alice", 1700000052);
  cases.push_back({"grab_list", grab,
                   Bytes("\x0a\x02\x77\x31\x12\x3c\x1a\x20\x08\x2a\x12\x05\x61\x6c\x69\x63"
                         "\x65\x1a\x15\x08\x09\x10\x0c\x18\x2a\x22\x05\x61\x6c\x69\x63\x65"
                         "\x52\x06\x08\xb4\xe2\xcf\xaa\x06\xa2\x06\x02\x67\x31\xaa\x06\x09"
                         "\x67\x72\x61\x62\x5f\x6c\x69\x73\x74\xb2\x06\x06\x08\xe4\xe2\xcf"
                         "\xaa\x06")});

  auto dynamic = Upload("d1", "dynamic_reply");
  auto* r = dynamic.mutable_result_style()->mutable_dynamic_reply_result();
  r->set_dynamic_id(900000000000000001);
  r->set_dynamic_type(2);
  r->set_oid(123);
  r->set_comment_type(17);
  r->set_mid(7);
  r->set_uname("bob");
  // add_dynamic_result_style appends one list element, and mutable_dynamic_reply selects that
  // element's member, so the list holds a single reply.
  auto* c = r->add_dynamic_result_style()->mutable_dynamic_reply();
  c->set_dynamic_id(900000000000000001);
  c->set_oid(123);
  c->set_reply_id(555);
  c->set_type(17);
  c->set_mid(8);
  c->set_up_mid(7);
  c->set_ctime(1690000000);
  c->set_like(3);
  c->set_uname("carol");
  c->set_content("hi");
  c->set_location("IP");
  c->set_face("http://f");
  c->set_nft_face(true);
  c->set_up_like(true);
  c->set_root(554);
  c->set_parent(554);
  c->set_dialog(554);
  *c->mutable_time() = At(1700000053);
  cases.push_back({"dynamic_reply", dynamic,
                   Bytes("\x0a\x02\x77\x31\x12\x89\x01\x2a\x69\x08\x81\x80\xe8\xce\xb4\xa7"
                         "\xdc\xbe\x0c\x10\x02\x18\x7b\x20\x11\x28\x07\x32\x03\x62\x6f\x62"
                         "\x3a\x50\x12\x4e\x08\x81\x80\xe8\xce\xb4\xa7\xdc\xbe\x0c\x10\x7b"
                         "\x18\xab\x04\x20\x11\x28\x08\x30\x07\x38\x80\xb5\xed\xa5\x06\x40"
                         "\x03\x4a\x05\x63\x61\x72\x6f\x6c\x52\x02\x68\x69\x5a\x02\x49\x50"
                         "\x62\x08\x68\x74\x74\x70\x3a\x2f\x2f\x66\x68\x01\x70\x01\x78\xaa"
                         "\x04\x80\x01\xaa\x04\x88\x01\xaa\x04\xa2\x06\x06\x08\xb5\xe2\xcf"
                         "\xaa\x06\xa2\x06\x02\x64\x31\xaa\x06\x0d\x64\x79\x6e\x61\x6d\x69"
                         "\x63\x5f\x72\x65\x70\x6c\x79\xb2\x06\x06\x08\xe4\xe2\xcf\xaa\x06")});

  auto space = Upload("s1", "space_dynamic");
  auto* s = space.mutable_result_style()->mutable_space_dynamic_result();
  s->set_mid(99);
  auto* post = s->add_space_dynamic();
  post->set_opus_id(77);
  post->set_oid(78);
  post->set_mid(99);
  post->set_dynamic_type(2);
  post->set_comment_type(11);
  post->set_uname("dave");
  post->set_original_text("text");
  *post->mutable_time() = At(1700000054);
  cases.push_back({"space_dynamic", space,
                   Bytes("\x0a\x02\x77\x31\x12\x42\x5a\x22\x08\x63\x12\x1e\x08\x4d\x10\x4e"
                         "\x18\x63\x20\x02\x28\x0b\x32\x04\x64\x61\x76\x65\x3a\x04\x74\x65"
                         "\x78\x74\x52\x06\x08\xb6\xe2\xcf\xaa\x06\xa2\x06\x02\x73\x31\xaa"
                         "\x06\x0d\x73\x70\x61\x63\x65\x5f\x64\x79\x6e\x61\x6d\x69\x63\xb2"
                         "\x06\x06\x08\xe4\xe2\xcf\xaa\x06")});
  return cases;
}

// Checks both directions: encoding the built message must give the bytes, and decoding the bytes
// must give a message equal to the built one. MessageDifferencer compares field by field, so a
// field that the decoder lost fails the second check.
TEST(ResultWire, EachBuiltResultKindEncodesToTheHandAssembledBytes) {
  for (const ResultCase& c : ResultCases()) {
    // Labels every failure in this iteration with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.upload.SerializeAsString(), c.bytes);
    private_::ResultUploadReq decoded;
    ASSERT_TRUE(decoded.ParseFromString(c.bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, c.upload));
  }
}

// A result with an empty list still decodes as the selected member, because oid is set. The list
// decodes as empty and is not missing.
TEST(ResultWire, EmptyResultListStillCarriesTheRecord) {
  auto upload = Upload("d2", "dynamic_reply");
  upload.mutable_result_style()->mutable_dynamic_reply_result()->set_oid(5);
  private_::ResultUploadReq decoded;
  ASSERT_TRUE(decoded.ParseFromString(upload.SerializeAsString()));
  ASSERT_TRUE(decoded.result_style().has_dynamic_reply_result());
  EXPECT_EQ(decoded.result_style().dynamic_reply_result().oid(), 5);
  EXPECT_EQ(decoded.result_style().dynamic_reply_result().dynamic_result_style_size(), 0);
}

// A DynamicResultStyle with no member selected has nothing to write, so its encoding is zero
// bytes.
TEST(ResultWire, StyleWithoutMemberEncodesEmpty) { EXPECT_EQ(private_::DynamicResultStyle().SerializeAsString(), ""); }

TEST(ResultWire, StatusWithAnyCodeOrUnknownFieldsIsAccepted) {
  private_::Status status;
  // code = -1, then unknown field 9 (bytes "ok").
  ASSERT_TRUE(status.ParseFromString(Bytes("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x4a\x02ok")));
  EXPECT_EQ(status.code(), -1);
}

// Both results share one oneof, so selecting grab_list_result clears the earlier new_rank_result
// and only the last member set remains.
TEST(ResultWire, SettingAMemberReplacesTheOther) {
  private_::ResultStyle style;
  style.mutable_new_rank_result()->set_item_id(1);
  style.mutable_grab_list_result()->set_mid(2);
  EXPECT_EQ(style.style_case(), private_::ResultStyle::kGrabListResult);
  EXPECT_FALSE(style.has_new_rank_result());
}

}  // namespace
