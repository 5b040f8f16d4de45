#include "support/schema_checks.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace testing_support {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

void CountInside(const Descriptor& message, Counts& counts) {
  counts.oneofs += message.real_oneof_decl_count();
  counts.nested_enums += message.enum_type_count();
  for (int i = 0; i < message.field_count(); ++i) counts.maps += message.field(i)->is_map() ? 1 : 0;
  for (int i = 0; i < message.nested_type_count(); ++i) {
    const Descriptor& nested = *message.nested_type(i);
    if (nested.options().map_entry()) continue;
    ++counts.nested_messages;
    CountInside(nested, counts);
  }
}

}  // namespace

std::string Delimited(char tag, const std::string& payload) {
  EXPECT_LT(payload.size(), 128u);
  return std::string(1, tag) + static_cast<char>(payload.size()) + payload;
}

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{messages " << c.messages << ", nested " << c.nested_messages << ", maps " << c.maps
             << ", enums " << c.enums << ", nested enums " << c.nested_enums << ", oneofs " << c.oneofs
             << ", methods " << c.methods << "}";
}

Counts CountFile(const FileDescriptor& file) {
  Counts counts;
  counts.messages = file.message_type_count();
  counts.enums = file.enum_type_count();
  for (int i = 0; i < file.message_type_count(); ++i) CountInside(*file.message_type(i), counts);
  for (int i = 0; i < file.service_count(); ++i) counts.methods += file.service(i)->method_count();
  return counts;
}

int CountMessageTypes(const Descriptor& message) {
  int count = 1;
  for (int i = 0; i < message.nested_type_count(); ++i) count += CountMessageTypes(*message.nested_type(i));
  return count;
}

std::string TypeOf(const FieldDescriptor& field) {
  auto name = [&](const FieldDescriptor& f) -> std::string {
    std::string full;
    if (f.message_type() != nullptr) full = f.message_type()->full_name();
    else if (f.enum_type() != nullptr) full = f.enum_type()->full_name();
    else return f.type_name();
    const std::string prefix = field.file()->package() + ".";
    return full.rfind(prefix, 0) == 0 ? full.substr(prefix.size()) : full;
  };
  if (field.is_map()) {
    return "map<" + name(*field.message_type()->map_key()) + ", " + name(*field.message_type()->map_value()) +
           ">";
  }
  return (field.is_repeated() ? "repeated " : "") + name(field);
}

void ExpectWireCases(const std::vector<WireCase>& cases) {
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message->SerializeAsString(), c.bytes);
    std::unique_ptr<google::protobuf::Message> decoded(c.message->New());
    ASSERT_TRUE(decoded->ParseFromString(c.bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *c.message))
        << decoded->ShortDebugString();
  }
}

}  // namespace testing_support
