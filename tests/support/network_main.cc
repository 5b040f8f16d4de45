// main() of test binaries that start the worker: the whole test process runs
// in private network and mount namespaces (see private_network.h).
#include <gtest/gtest.h>

#include "support/private_network.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the cases needs no namespaces.
  if (!testing::GTEST_FLAG(list_tests)) (void)testing_support::EnterPrivateNetwork();
  return RUN_ALL_TESTS();
}
