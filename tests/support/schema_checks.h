// Checks shared by the schema tests: what a schema file declares, counted as
// the schemas are described; a field's type written as the schemas write it;
// and messages against bytes assembled by hand from the wire format.
#ifndef TESTS_SUPPORT_SCHEMA_CHECKS_H_
#define TESTS_SUPPORT_SCHEMA_CHECKS_H_

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace testing_support {

// The bytes of a string literal, embedded NULs included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// A length-delimited field of a payload shorter than 128 bytes: its tag byte,
// the length as a one-byte varint, the payload.
std::string Delimited(char tag, const std::string& payload);

// What a file declares. Map entries are counted as map fields, not as nested
// messages.
struct Counts {
  int messages = 0;
  int nested_messages = 0;
  int maps = 0;
  int enums = 0;
  int nested_enums = 0;
  int oneofs = 0;
  int methods = 0;

  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& c);

Counts CountFile(const google::protobuf::FileDescriptor& file);

// The message type itself and every type nested in it, map entries included.
int CountMessageTypes(const google::protobuf::Descriptor& message);

// A field's type as the schemas write it: scalars by name, messages and
// enumerations by their name within the field's package, lists and maps
// spelled out.
std::string TypeOf(const google::protobuf::FieldDescriptor& field);

struct WireCase {
  std::string name;
  std::shared_ptr<const google::protobuf::Message> message;
  std::string bytes;
};

template <class T>
std::shared_ptr<const google::protobuf::Message> Share(T message) {
  return std::make_shared<T>(std::move(message));
}

// Each case's message encodes to its bytes, and its bytes decode back to it.
void ExpectWireCases(const std::vector<WireCase>& cases);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_SCHEMA_CHECKS_H_
