// Time stamps of the schemas (`google.protobuf.Timestamp`) from the system
// clock, to the nanosecond: protobuf's own clock gives whole seconds only.
#ifndef PROTO_SUPPORT_TIMESTAMP_H_
#define PROTO_SUPPORT_TIMESTAMP_H_

#include <chrono>

#include <google/protobuf/timestamp.pb.h>

namespace schema {

google::protobuf::Timestamp TimestampOf(std::chrono::system_clock::time_point t);

// TimestampOf(now).
google::protobuf::Timestamp NowTimestamp();

}  // namespace schema

#endif  // PROTO_SUPPORT_TIMESTAMP_H_
