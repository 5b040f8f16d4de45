// Decoding of every protobuf message that gRPC receives, with the nesting
// limit the worker's peers need.
//
// Replies nest up to 10,000 levels (the outermost message counting as level
// 1). protobuf's own limit counts only the levels below the outermost and
// defaults to 100, so the parser is given kMaxNestedLevels - 1.
//
// gRPC's generated stubs and services decode through
// SerializationTraits<protobuf::MessageLite>; this header gives the full
// specialisation of those traits and is included by every generated
// .grpc.pb.h, before any use of them.
#ifndef PROTO_SUPPORT_DECODE_LIMIT_H_
#define PROTO_SUPPORT_DECODE_LIMIT_H_

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/impl/codegen/proto_utils.h>

namespace schema {

inline constexpr int kMaxNestedLevels = 10000;

// True when the last message that this thread decoded through gRPC failed to
// decode. Synchronous calls decode their reply on the calling thread, so the
// caller can tell a decoding failure from other failures of the call.
inline thread_local bool last_decode_failed = false;

}  // namespace schema

namespace grpc {

template <>
class SerializationTraits<protobuf::MessageLite, void> {
 public:
  static Status Serialize(const protobuf::MessageLite& msg, ByteBuffer* bb, bool* own_buffer) {
    return GenericSerialize<ProtoBufferWriter, protobuf::MessageLite>(msg, bb, own_buffer);
  }

  static Status Deserialize(ByteBuffer* buffer, protobuf::MessageLite* msg) {
    schema::last_decode_failed = false;
    if (buffer == nullptr) {
      schema::last_decode_failed = true;
      return Status(StatusCode::INTERNAL, "No payload");
    }
    Status result;
    {
      ProtoBufferReader reader(buffer);
      if (!reader.status().ok()) {
        schema::last_decode_failed = true;
        return reader.status();
      }
      protobuf::io::CodedInputStream input(&reader);
      input.SetRecursionLimit(schema::kMaxNestedLevels - 1);
      if (!msg->ParseFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
        schema::last_decode_failed = true;
        result = Status(StatusCode::INTERNAL, "failed to decode the received message");
      }
    }
    buffer->Clear();
    return result;
  }
};

}  // namespace grpc

#endif  // PROTO_SUPPORT_DECODE_LIMIT_H_
