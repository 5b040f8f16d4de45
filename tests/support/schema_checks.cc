/*
 * Counts a message type and, recursively, every type nested within it, map entry types included.
 */
#include "support/schema_checks.h"

namespace testing_support {

int CountMessageTypes(const google::protobuf::Descriptor& message) {
  int count = 1;
  for (int i = 0; i < message.nested_type_count(); ++i) count += CountMessageTypes(*message.nested_type(i));
  return count;
}

}  // namespace testing_support
