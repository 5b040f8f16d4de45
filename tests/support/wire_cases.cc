/*
 * Builds length-delimited fields by hand and checks each wire case both ways: its encoding against
 * its bytes, and its bytes decoded back to an equal message.
 */
#include "support/wire_cases.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace testing_support {

std::string Delimited(char tag, const std::string& payload) {
  // A longer payload would need a multi-byte varint length.
  EXPECT_LT(payload.size(), 128u);
  return std::string(1, tag) + static_cast<char>(payload.size()) + payload;
}

void ExpectWireCases(const std::vector<WireCase>& cases) {
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message->SerializeAsString(), c.bytes);
    std::unique_ptr<google::protobuf::Message> decoded(c.message->New());
    // A parse failure returns from the function, so later cases are not checked.
    ASSERT_TRUE(decoded->ParseFromString(c.bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *c.message))
        << decoded->ShortDebugString();
  }
}

}  // namespace testing_support
