/*
 * Builds the compact descriptor form of a message or enumeration. Each schema file is copied to a
 * FileDescriptorProto, serialised and gzip-compressed on first request, under a process-wide
 * mutex, and the type's index path comes from walking outward through its containing messages. An
 * enumeration's path is its containing message's path plus its own index.
 */
#include "proto/support/descriptor_form.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>

#include <google/protobuf/descriptor.pb.h>

#include "absl/synchronization/mutex.h"

namespace schema {
namespace {

std::string Gzip(const std::string& data) {
  z_stream stream{};
  // 15 window bits plus 16 selects the gzip wrapper.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the most that one Z_FINISH call can write, so a single deflate call ends
  // the stream; the string is then trimmed to total_out.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

const std::string* GzippedFile(const google::protobuf::FileDescriptor& file) {
  static absl::Mutex mu(absl::kConstInit);
  // Never freed, so the handed-out pointers stay valid until the process ends.
  static auto* cache = new std::map<const google::protobuf::FileDescriptor*, std::unique_ptr<const std::string>>();
  absl::MutexLock lock(&mu);
  // operator[] inserts an empty entry the first time a file is seen, and the next lines fill it.
  auto& entry = (*cache)[&file];
  if (!entry) {
    google::protobuf::FileDescriptorProto proto;
    file.CopyTo(&proto);
    entry = std::make_unique<const std::string>(Gzip(proto.SerializeAsString()));
  }
  return entry.get();
}

std::vector<int> PathOf(const google::protobuf::Descriptor& message) {
  std::vector<int> path;
  for (const auto* m = &message; m != nullptr; m = m->containing_type()) {
    path.push_back(m->index());
  }
  // The walk collects indices innermost first; reversing puts the outer message first, e.g. nested
  // type 1 of top-level message 2 gives {2, 1}.
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

DescriptorForm DescribeMessage(const google::protobuf::Descriptor& message) {
  return {GzippedFile(*message.file()), PathOf(message)};
}

DescriptorForm DescribeEnum(const google::protobuf::EnumDescriptor& enumeration) {
  std::vector<int> path;
  // A top-level enumeration's path is its index alone.
  if (enumeration.containing_type() != nullptr) path = PathOf(*enumeration.containing_type());
  path.push_back(enumeration.index());
  return {GzippedFile(*enumeration.file()), path};
}

}  // namespace schema
