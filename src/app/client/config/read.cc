// Reading the settings file: look-up, whole-file read and YAML decoding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "app/client/config/config.h"

namespace config {
namespace {


// Decodes the fields of one mapping, keeping the first type error. `where_`
// is the dotted path of the mapping ("server"), for error texts.
class Fields {
 public:
  // `map` must be a mapping. The node is a handle into the parsed tree, not a copy of it.
  Fields(const YAML::Node& map, std::string where) : map_(map), where_(std::move(where)) {}

  void Text(const char* key, std::string& out) {
    const YAML::Node value = Get(key);
    // A missing key or an explicit null leaves `out` at its value, zero by default.
    if (!Present(value)) return;
    // Any scalar is accepted as text, including an unquoted number: `name: 42` gives "42".
    if (!value.IsScalar()) return Fail(value, key, "a string");
    out = value.Scalar();
  }

  void Integer(const char* key, int64_t& out) {
    const YAML::Node value = Get(key);
    if (!Present(value)) return;
    long long number = 0;
    // A quoted "8080" fails because IsNumeric rejects it. So do "80.5" and values beyond long
    // long.
    if (!IsNumeric(value) || !YAML::convert<long long>::decode(value, number)) {
      return Fail(value, key, "an integer");
    }
    // `out` is written only on success; on error it keeps its old value and the error goes to the
    // status.
    out = number;
  }

  void Float(const char* key, double& out) {
    const YAML::Node value = Get(key);
    if (!Present(value)) return;
    // Integers such as `version: 2` decode as 2.0.
    if (!IsNumeric(value) || !YAML::convert<double>::decode(value, out)) {
      return Fail(value, key, "a number");
    }
  }

  // The sub-mapping under `key`: an empty one when the key is missing or null.
  YAML::Node Map(const char* key) {
    const YAML::Node value = Get(key);
    // A missing section yields an empty mapping, so all of that section's fields stay zero without
    // error.
    if (!Present(value)) return YAML::Node(YAML::NodeType::Map);
    if (!value.IsMap()) {
      // A section of the wrong type is an error in this object, but its fields are still read from
      // an empty mapping, so they add no errors of their own.
      Fail(value, key, "a mapping");
      return YAML::Node(YAML::NodeType::Map);
    }
    return value;
  }

  // For example, "server" and "port" give "server.port", and at the top level "version" stays
  // "version".
  std::string Path(const char* key) const { return where_.empty() ? key : absl::StrCat(where_, ".", key); }

  absl::Status status() const { return status_; }
  void Merge(const absl::Status& status) {
    // Only the first error is kept.
    if (status_.ok()) status_ = status;
  }

 private:
  // `map_` is const, so the const lookup is used; a missing key gives an undefined node and the
  // tree is not changed.
  YAML::Node Get(const char* key) const { return map_[key]; }

  static bool Present(const YAML::Node& value) { return value.IsDefined() && !value.IsNull(); }

  // A quoted or !!str-tagged scalar is text, never a number.
  static bool IsNumeric(const YAML::Node& value) {
    // yaml-cpp gives a quoted scalar the tag "!", while a plain one has "?".
    return value.IsScalar() && value.Tag() != "!" && value.Tag() != "tag:yaml.org,2002:str";
  }

  void Fail(const YAML::Node& value, const char* key, const char* want) {
    const YAML::Mark mark = value.Mark();
    std::string shown = value.IsScalar() ? absl::StrCat("\"", value.Scalar(), "\"")
                                         : std::string(value.IsMap() ? "a mapping" : "a sequence");
    // Marks count from zero, so one is added to give the line and column as editors show them.
    Merge(absl::InvalidArgumentError(absl::StrFormat("line %d, column %d: cannot read %s as %s for %s",
                                                     mark.line + 1, mark.column + 1, shown, want,
                                                     Path(key))));
  }

  const YAML::Node map_;
  const std::string where_;
  absl::Status status_;
};

}  // namespace

absl::StatusOr<std::string> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, absl::StrCat("open ", path));
  std::string text;
  char buf[16384];
  while (true) {
    // The file is read in 16 KiB blocks until read returns 0 at end of file.
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      return absl::ErrnoToStatus(error, absl::StrCat("read ", path));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

absl::StatusOr<Config> ParseConfig(std::string_view yaml) {
  YAML::Node root;
  try {
    // Malformed YAML throws; the parser's message, which names the position, becomes the error.
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  Config conf;
  // An empty file, or one with only comments, gives an all-zero Config rather than an error.
  if (root.IsNull() || !root.IsDefined()) return conf;
  if (!root.IsMap()) return absl::InvalidArgumentError("the settings are not a mapping");

  Fields top(root, "");
  top.Float("version", conf.Version);
  top.Text("name", conf.Name);

  Fields server(top.Map("server"), "server");
  server.Text("addr", conf.Server.Addr);
  server.Integer("port", conf.Server.Port);
  server.Text("token", conf.Server.Token);

  Fields proxy(top.Map("proxy"), "proxy");
  proxy.Text("api", conf.Proxy.Api);
  proxy.Text("app", conf.Proxy.App);
  proxy.Text("grpc", conf.Proxy.Grpc);

  Threads& t = conf.Threads;
  Fields threads(top.Map("threads"), "threads");
  threads.Integer("new_rank", t.NewRank);
  threads.Integer("old_rank", t.OldRank);
  threads.Integer("grab_list", t.GrabList);
  threads.Integer("regular_task", t.RegularTask);
  threads.Integer("dynamic_reply", t.DynamicReply);
  threads.Integer("small_activity", t.SmallActivity);
  threads.Integer("big_activity", t.BigActivity);
  threads.Integer("collection_holder_rank", t.CollectionHolderRank);
  threads.Integer("collection_owner", t.CollectionOwner);
  threads.Integer("dan_mu", t.DanMu);
  threads.Integer("space_dynamic", t.SpaceDynamic);

  // The error reported is the first one found at the top level. Without one, it is the first in
  // server, then proxy, then threads: a bad version and a bad port report the version.
  for (const Fields* part : {&server, &proxy, &threads}) top.Merge(part->status());
  if (!top.status().ok()) return top.status();
  return conf;
}

absl::StatusOr<Config> Load(const std::string& path, std::istream& in, std::ostream& out) {
  struct stat info;
  // Only a missing file starts the questions. Any other stat failure, such as EACCES, is left to
  // ReadWholeFile, which reports it.
  if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    if (absl::Status generated = configGenerate(path, in, out); !generated.ok()) return generated;
  }
  absl::StatusOr<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return text.status();
  return ParseConfig(*text);
}

}  // namespace config
