/*
 * Converts a system-clock time point to a protobuf Timestamp through its nanosecond count since
 * the epoch; NowTimestamp applies this to the current time.
 */
#include "proto/support/timestamp.h"

#include <google/protobuf/util/time_util.h>

namespace schema {

google::protobuf::Timestamp TimestampOf(std::chrono::system_clock::time_point t) {
  return google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

google::protobuf::Timestamp NowTimestamp() { return TimestampOf(std::chrono::system_clock::now()); }

}  // namespace schema
