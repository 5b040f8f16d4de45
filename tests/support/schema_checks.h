// Checks shared by the schema tests: the census of a registered file
// (schema_census.h) and messages against bytes assembled by hand
// (wire_cases.h).
#ifndef TESTS_SUPPORT_SCHEMA_CHECKS_H_
#define TESTS_SUPPORT_SCHEMA_CHECKS_H_

#include "support/schema_census.h"
#include "support/wire_cases.h"

#endif  // TESTS_SUPPORT_SCHEMA_CHECKS_H_
