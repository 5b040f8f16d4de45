// The compact descriptor form of a generated message or enumeration: its
// schema file's serialised descriptor, gzip-compressed, and its index path in
// that file (the index of a top-level type in declaration order; for a nested
// type the outer message's path followed by its index among the outer
// message's nested types).
#ifndef PROTO_SUPPORT_DESCRIPTOR_FORM_H_
#define PROTO_SUPPORT_DESCRIPTOR_FORM_H_

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace schema {

struct DescriptorForm {
  // Compressed on first request for a file and kept for the process; every
  // later request for a type of that file shares the same bytes.
  const std::string* gzipped_file = nullptr;
  std::vector<int> path;
};

DescriptorForm DescribeMessage(const google::protobuf::Descriptor& message);
DescriptorForm DescribeEnum(const google::protobuf::EnumDescriptor& enumeration);

}  // namespace schema

#endif  // PROTO_SUPPORT_DESCRIPTOR_FORM_H_
