// Counting what a registered schema file declares, the way the schemas are
// described, for tests that check the generated pool.
#ifndef TESTS_SUPPORT_SCHEMA_CENSUS_H_
#define TESTS_SUPPORT_SCHEMA_CENSUS_H_

#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace testing_support {

// The file of that name in the generated pool, or null.
const google::protobuf::FileDescriptor* FindFile(const std::string& name);

// What a file declares. Map entries are counted as map fields, not as nested
// messages; oneofs and enumerations are counted at every level.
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

// The message types a file registers: every message at every level, map
// entries included.
int CountMessageTypes(const google::protobuf::FileDescriptor& file);

// What a schema file is registered with.
struct FileCensus {
  std::string file;
  std::string package;
  std::vector<std::string> imports;  // in the file's order
  Counts counts;
  int message_types = 0;  // as CountMessageTypes counts them
};

// Expects the file registered in the generated pool as proto3, with the
// census's package, imports, counts and message types, one service when it
// declares methods (none otherwise) and no extensions. Returns the file, or
// null (a failure) when it is not registered.
const google::protobuf::FileDescriptor* ExpectFileCensus(const FileCensus& want);

// A field's type as the schemas write it: scalars by name, messages and
// enumerations by their name within the field's package, lists and maps
// spelled out ("repeated Module", "map<string, string>").
std::string TypeOf(const google::protobuf::FieldDescriptor& field);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_SCHEMA_CENSUS_H_
