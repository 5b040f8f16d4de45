// Every schema file is registered before main runs, even when no code of the
// program names one of its types: this test links the schemas and uses only
// the generated pool.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::DescriptorPool;

// Counts a message and all of its nested types, recursively. Map fields get generated entry types
// that are nested, so they are counted too. Example: a message with one map field and no other
// nested types counts 2.
int CountMessages(const google::protobuf::Descriptor& message) {
  int count = 1;
  for (int i = 0; i < message.nested_type_count(); ++i) count += CountMessages(*message.nested_type(i));
  return count;
}

// The file is looked up by its path in the generated pool, which returns null for a file whose
// generated code is not linked into the binary.
TEST(SchemaRegistration, TaskServerFileIsInTheGeneratedPool) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("proto/service/private/private.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "private");
  // message_type_count covers top-level messages only; nested ones are added by CountMessages
  // below.
  EXPECT_EQ(file->message_type_count(), 38);
  EXPECT_EQ(file->enum_type_count(), 0);

  int messages = 0;
  int oneofs = 0;
  int maps = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto& message = *file->message_type(i);
    messages += CountMessages(message);
    // real_oneof_decl_count leaves out the synthetic oneofs that back proto3 optional fields.
    // Oneofs and map fields are counted only on top-level messages, not on nested types.
    oneofs += message.real_oneof_decl_count();
    for (int f = 0; f < message.field_count(); ++f) maps += message.field(f)->is_map() ? 1 : 0;
  }
  // 39 is the 38 top-level messages plus one nested entry type.
  EXPECT_EQ(messages, 39) << "38 messages and the map entry of TaskReleaseReq";
  EXPECT_EQ(oneofs, 3);
  EXPECT_EQ(maps, 1);

  ASSERT_EQ(file->service_count(), 1);
  const auto& service = *file->service(0);
  EXPECT_EQ(service.full_name(), "private.Private");
  ASSERT_EQ(service.method_count(), 3);
  // Methods are indexed in their order of declaration in the service.
  EXPECT_EQ(service.method(0)->name(), "TaskRelease");
  EXPECT_EQ(service.method(1)->name(), "ResultUpload");
  EXPECT_EQ(service.method(2)->name(), "StatusReport");
}

// message_type(i) follows the order of declaration in the file, so this list pins that order;
// moving a message in the schema changes its index and fails this test.
TEST(SchemaRegistration, DeclarationOrderFixesEachMessagesIndex) {
  const char* kOrder[] = {"Status",
                          "TaskReleaseReq",
                          "TaskReleaseReply",
                          "ResultUploadReq",
                          "ResultStyle",
                          "StatusReportReq",
                          "TaskStyle",
                          "NewRankTask",
                          "OldRankTask",
                          "GrabListTask",
                          "RegularRankTask",
                          "DynamicReplyTask",
                          "SmallActivityTask",
                          "BigActivityTask",
                          "CollectionHolderRankTask",
                          "CollectionOwnerTask",
                          "DanMuTask",
                          "SpaceDynamicTask",
                          "NewRankResult",
                          "OldRankResult",
                          "GrabListResult",
                          "RegularRankResult",
                          "DynamicReplyResult",
                          "SmallActivityResult",
                          "BigActivityResult",
                          "CollectionHolderRankResult",
                          "CollectionOwnerResult",
                          "DanMuResult",
                          "SpaceDynamicResult",
                          "DynamicResultStyle",
                          "SuitOwner",
                          "DynamicReaction",
                          "DynamicReply",
                          "SmallActivityReward",
                          "BigActivityReward",
                          "CollectionHolderRank",
                          "CollectionOwner",
                          "SpaceDynamic"};
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("proto/service/private/private.proto");
  ASSERT_NE(file, nullptr);
  // The length is asserted first so the loop cannot read past the end of kOrder.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(std::size(kOrder)));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), kOrder[i]) << "index " << i;
  }
}

// Several packages do not follow their file paths, so each file is checked by path and by package.
TEST(SchemaRegistration, EveryFileIsInTheGeneratedPoolWithItsPackage) {
  struct Case {
    std::string file;
    std::string package;
  };
  const std::vector<Case> cases = {
      {"proto/service/private/private.proto", "private"},
      {"proto/bilibili/metadata/metadata.proto", "bilibili.metadata"},
      {"proto/bilibili/metadata/device/device.proto", "bilibili.metadata.device"},
      {"proto/bilibili/metadata/fawkes/fawkes.proto", "bilibili.metadata.fawkes"},
      {"proto/bilibili/metadata/locale/locale.proto", "bilibili.metadata.locale"},
      {"proto/bilibili/metadata/network/network.proto", "bilibili.metadata.network"},
      {"proto/bilibili/pagination/pagination.proto", "bilibili.pagination"},
      {"proto/bilibili/main/reply/reply.proto", "bilibili.main.community.reply.v1"},
      {"proto/bilibili/im/type/type.proto", "bilibili.im.type"},
      {"proto/bilibili/im/im.proto", "bilibili.im.interface.v1"},
      {"proto/bilibili/app/middleware/preload/preload.proto", "bilibili.app.archive.middleware.v1"},
      {"proto/bilibili/dagw/common/common.proto", "bilibili.dagw.component.avatar.common"},
      {"proto/bilibili/dagw/plugin/plugin.proto", "bilibili.dagw.component.avatar.v1.plugin"},
      {"proto/bilibili/dagw/avatar/avatar.proto", "bilibili.dagw.component.avatar.v1"},
      {"proto/bilibili/app/dynamic/dynamic/dynamic.proto", "bilibili.app.dynamic.v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(c.file);
    // ASSERT ends the test at the first file that is missing, and SCOPED_TRACE names that file.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), c.package);
  }
  // Messages that no code of the worker builds are registered all the same.
  for (const char* name :
       {"bilibili.metadata.fawkes.FawkesReply", "bilibili.metadata.locale.LocaleIds",
        "bilibili.pagination.PaginationReply", "bilibili.main.community.reply.v1.ReplyExtra",
        "bilibili.im.type.ImgInfo", "bilibili.im.interface.v1.ReqUpdateIntercept",
        "bilibili.dagw.component.avatar.v1.plugin.LiveAnimeItem", "bilibili.app.dynamic.v2.RcmdReason"}) {
    // A full name is the package plus the message name. This finds messages that nothing in the
    // program uses, so registration cannot depend on a type being referenced.
    EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(name), nullptr) << name;
  }
}

TEST(SchemaRegistration, TypesAreFoundByFullName) {
  const auto* pool = DescriptorPool::generated_pool();
  const auto* task_style = pool->FindMessageTypeByName("private.TaskStyle");
  ASSERT_NE(task_style, nullptr);
  // The field is found by its name, then checked by its number and by its message type.
  const auto* member8 = task_style->FindFieldByName("collection_holder_rank_task");
  ASSERT_NE(member8, nullptr);
  EXPECT_EQ(member8->number(), 8);
  EXPECT_EQ(member8->message_type()->full_name(), "private.CollectionHolderRank");
  // Timestamp comes from a separate well-known file. It is in the pool because the private
  // schema's time fields use it, and the dependencies of a registered file are loaded along with
  // it.
  EXPECT_NE(pool->FindMessageTypeByName("google.protobuf.Timestamp"), nullptr);
}

}  // namespace
