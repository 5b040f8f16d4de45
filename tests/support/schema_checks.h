// Checks shared by the schema tests: the census of a registered file
// (schema_census.h), messages against bytes assembled by hand
// (wire_cases.h), and the types one message registers.
#ifndef TESTS_SUPPORT_SCHEMA_CHECKS_H_
#define TESTS_SUPPORT_SCHEMA_CHECKS_H_

#include <google/protobuf/descriptor.h>

#include "support/schema_census.h"
#include "support/wire_cases.h"

namespace testing_support {

// The message type itself and every type nested in it, map entries included.
int CountMessageTypes(const google::protobuf::Descriptor& message);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_SCHEMA_CHECKS_H_
