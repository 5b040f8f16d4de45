// Records every malloc_trim that the test binary makes, with the name of the
// thread that made it, and passes each on to the allocator's own: a binary
// that links this replaces the C library's malloc_trim with it, so the
// worker's code that trims (memory::Release) is watched as it runs.
#ifndef TESTS_SUPPORT_TRIM_PROBE_H_
#define TESTS_SUPPORT_TRIM_PROBE_H_

#include <string>
#include <vector>

namespace testing_support {

// The names of the threads that called malloc_trim since the last
// ClearTrims, in the order of the calls.
std::vector<std::string> TrimThreads();
void ClearTrims();

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TRIM_PROBE_H_
