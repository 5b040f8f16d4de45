// Checking messages against bytes assembled by hand from the protobuf wire
// format.
#ifndef TESTS_SUPPORT_WIRE_CASES_H_
#define TESTS_SUPPORT_WIRE_CASES_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

#endif  // TESTS_SUPPORT_WIRE_CASES_H_
