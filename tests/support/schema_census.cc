/*
 * Counts what a schema file in the generated descriptor pool declares and checks it against an
 * expected census. CountFile fills one Counts from the file's top level and, through CountInside,
 * from every nested level. ExpectFileCensus turns those counts, the type count and the file's
 * other facts into gtest expectations.
 */
#include "support/schema_census.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace testing_support {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

namespace {

// Adds to `counts` what `message` holds below its own level, then recurses. real_oneof_decl_count
// leaves out the synthetic oneofs of proto3 optional fields, and each map field counts once under
// maps.
void CountInside(const Descriptor& message, Counts& counts) {
  counts.oneofs += message.real_oneof_decl_count();
  counts.nested_enums += message.enum_type_count();
  for (int i = 0; i < message.field_count(); ++i) counts.maps += message.field(i)->is_map() ? 1 : 0;
  for (int i = 0; i < message.nested_type_count(); ++i) {
    const Descriptor& nested = *message.nested_type(i);
    // A map field's entry type is also a nested type. It is skipped here, so it is neither counted
    // as a nested message nor searched.
    if (nested.options().map_entry()) continue;
    ++counts.nested_messages;
    CountInside(nested, counts);
  }
}

// The message type itself and every type nested in it, map entries included.
int CountMessageTypes(const Descriptor& message) {
  int count = 1;
  for (int i = 0; i < message.nested_type_count(); ++i) count += CountMessageTypes(*message.nested_type(i));
  return count;
}

}  // namespace

const FileDescriptor* FindFile(const std::string& name) {
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{messages " << c.messages << ", nested " << c.nested_messages << ", maps " << c.maps << ", enums "
             << c.enums << ", nested enums " << c.nested_enums << ", oneofs " << c.oneofs << ", methods " << c.methods
             << "}";
}

Counts CountFile(const FileDescriptor& file) {
  Counts counts;
  counts.messages = file.message_type_count();
  counts.enums = file.enum_type_count();
  for (int i = 0; i < file.message_type_count(); ++i) CountInside(*file.message_type(i), counts);
  for (int i = 0; i < file.service_count(); ++i) counts.methods += file.service(i)->method_count();
  return counts;
}

int CountMessageTypes(const FileDescriptor& file) {
  int count = 0;
  for (int i = 0; i < file.message_type_count(); ++i) count += CountMessageTypes(*file.message_type(i));
  return count;
}

const FileDescriptor* ExpectFileCensus(const FileCensus& want) {
  SCOPED_TRACE(want.file);
  const FileDescriptor* file = FindFile(want.file);
  if (file == nullptr) {
    ADD_FAILURE() << want.file << " is not in the generated pool";
    return nullptr;
  }
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->package(), want.package);
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_EQ(imports, want.imports);
  EXPECT_EQ(CountFile(*file), want.counts);
  EXPECT_EQ(CountMessageTypes(*file), want.message_types);
  // A file with methods must declare exactly one service, and a file without methods none. Methods
  // spread over two services fail here even when their total matches.
  EXPECT_EQ(file->service_count(), want.counts.methods > 0 ? 1 : 0);
  EXPECT_EQ(file->extension_count(), 0);
  return file;
}

std::string TypeOf(const FieldDescriptor& field) {
  // Types of the field's own package are written below it, all others in full.
  auto name = [&](const FieldDescriptor& f) -> std::string {
    const FileDescriptor* file = nullptr;
    std::string full;
    if (f.message_type() != nullptr) {
      file = f.message_type()->file();
      full = f.message_type()->full_name();
    } else if (f.enum_type() != nullptr) {
      file = f.enum_type()->file();
      full = f.enum_type()->full_name();
    } else {
      return f.type_name();
    }
    const std::string& package = field.file()->package();
    // A type of the field's own package loses the package and its dot: in package a.b,
    // a.b.Outer.Inner becomes Outer.Inner, while c.Thing stays c.Thing.
    return file->package() == package ? full.substr(package.size() + 1) : full;
  };
  // A map field is a repeated field of its entry message. It is checked before is_repeated and
  // spelled from the entry's key and value fields.
  if (field.is_map()) {
    return "map<" + name(*field.message_type()->map_key()) + ", " + name(*field.message_type()->map_value()) + ">";
  }
  return (field.is_repeated() ? "repeated " : "") + name(field);
}

}  // namespace testing_support
