/*
 * Checks what DescribeMessage gives for a generated message type: a pointer to its file's
 * serialized FileDescriptorProto, gzip-compressed, and the index path from the file down to the
 * message. The tests unzip the bytes with zlib and parse them. They then follow the path through
 * message_type. They also compare the pointers returned for two types so that the compressed form
 * is shared rather than rebuilt.
 */
#include "proto/support/descriptor_form.h"

#include <zlib.h>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "proto/service/private/private.pb.h"

namespace {

std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // Window bits of 15 + 16 make zlib expect a gzip header and trailer rather than a bare zlib
  // stream.
  inflateInit2(&stream, 15 + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int result = Z_OK;
  // inflate returns Z_OK while it keeps making progress. The loop ends on Z_STREAM_END or on any
  // error code, and the check after inflateEnd requires that it was the stream's end.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    // Only the bytes inflate actually wrote are appended: the buffer size less what is left in
    // avail_out.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  EXPECT_EQ(result, Z_STREAM_END);
  return out;
}

TEST(DescriptorForm, GivesTheCompressedFileAndTheIndexPath) {
  schema::DescriptorForm form = schema::DescribeMessage(*private_::TaskStyle::descriptor());
  ASSERT_NE(form.gzipped_file, nullptr);
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(Gunzip(*form.gzipped_file)));
  EXPECT_EQ(file.name(), "proto/service/private/private.proto");
  // A single index means a top-level message, here the seventh message_type entry of the file, as
  // the next line confirms by name.
  EXPECT_EQ(form.path, std::vector<int>{6});
  EXPECT_EQ(file.message_type(form.path[0]).name(), "TaskStyle");
}

TEST(DescriptorForm, NestedTypeHasItsOuterIndexFirst) {
  const auto* entry = private_::TaskReleaseReq::descriptor()->FindFieldByName("max_count")->message_type();
  schema::DescriptorForm form = schema::DescribeMessage(*entry);
  // The outer message's index in the file comes first, then the index of max_count's type among
  // that message's nested types.
  EXPECT_EQ(form.path, (std::vector<int>{1, 0}));
}

TEST(DescriptorForm, FileIsCompressedOnceAndKept) {
  const std::string* first = schema::DescribeMessage(*private_::Status::descriptor()).gzipped_file;
  const std::string* second = schema::DescribeMessage(*private_::SpaceDynamic::descriptor()).gzipped_file;
  // Equal pointers show that two types from one file share one stored compressed string.
  EXPECT_EQ(first, second);
}

}  // namespace
