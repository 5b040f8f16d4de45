// Loading the settings file: look-up, whole-file read and YAML decoding
// (`Load`, `ParseConfig`); `Read` in config.cc drives it at start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "absl/container/flat_hash_map.h"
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
  Fields(const YAML::Node& map, std::string where) : map_(map), where_(std::move(where)) {}

  void Text(const char* key, std::string& out) {
    const YAML::Node value = Get(key);
    if (!Present(value)) return;
    if (!value.IsScalar()) return Fail(value, key, "a string");
    out = value.Scalar();
  }

  void Integer(const char* key, int64_t& out) {
    const YAML::Node value = Get(key);
    if (!Present(value)) return;
    long long number = 0;
    if (!IsNumeric(value) || !YAML::convert<long long>::decode(value, number)) {
      return Fail(value, key, "an integer");
    }
    out = number;
  }

  void Float(const char* key, double& out) {
    const YAML::Node value = Get(key);
    if (!Present(value)) return;
    if (!IsNumeric(value) || !YAML::convert<double>::decode(value, out)) {
      return Fail(value, key, "a number");
    }
  }

  // The sub-mapping under `key`: an empty one when the key is missing or null.
  YAML::Node Map(const char* key) {
    const YAML::Node value = Get(key);
    if (!Present(value)) return YAML::Node(YAML::NodeType::Map);
    if (!value.IsMap()) {
      Fail(value, key, "a mapping");
      return YAML::Node(YAML::NodeType::Map);
    }
    return value;
  }

  std::string Path(const char* key) const { return where_.empty() ? key : absl::StrCat(where_, ".", key); }

  absl::Status status() const { return status_; }
  void Merge(const absl::Status& status) {
    if (status_.ok()) status_ = status;
  }

 private:
  YAML::Node Get(const char* key) const { return map_[key]; }

  static bool Present(const YAML::Node& value) { return value.IsDefined() && !value.IsNull(); }

  // A quoted or !!str-tagged scalar is text, never a number.
  static bool IsNumeric(const YAML::Node& value) {
    return value.IsScalar() && value.Tag() != "!" && value.Tag() != "tag:yaml.org,2002:str";
  }

  void Fail(const YAML::Node& value, const char* key, const char* want) {
    const YAML::Mark mark = value.Mark();
    std::string shown = value.IsScalar() ? absl::StrCat("\"", value.Scalar(), "\"")
                                         : std::string(value.IsMap() ? "a mapping" : "a sequence");
    Merge(absl::InvalidArgumentError(absl::StrFormat("line %d, column %d: cannot read %s as %s for %s", mark.line + 1,
                                                     mark.column + 1, shown, want, Path(key))));
  }

  const YAML::Node map_;
  const std::string where_;
  absl::Status status_;
};

// A key written a second time in the mapping at `where` (a dotted path,
// empty for the top level), at `at`; `first` is where it was first written.
absl::Status DuplicateKeyError(const std::string& key, const std::string& where, const YAML::Mark& at,
                               const YAML::Mark& first) {
  return absl::InvalidArgumentError(absl::StrFormat("line %d, column %d: duplicate key %s%s, first on line %d",
                                                    at.line + 1, at.column + 1, key,
                                                    where.empty() ? "" : absl::StrCat(" in ", where), first.line + 1));
}

// What makes two keys of one mapping the same key: the text of a scalar,
// however it is quoted or tagged, and one value for every null key ("~",
// "null", nothing). Keys that are sequences or mappings are not compared.
std::optional<std::string> KeyIdentity(const YAML::Node& key) {
  if (key.IsNull()) return std::string("null");
  if (key.IsScalar()) return absl::StrCat("=", key.Scalar());
  return std::nullopt;
}

// The key as an error text or a path names it.
std::string KeyName(const YAML::Node& key, bool quoted) {
  if (key.IsNull()) return "null";
  if (!key.IsScalar()) return "?";
  return quoted ? absl::StrCat("\"", key.Scalar(), "\"") : key.Scalar();
}

// Collections already walked, by the position where they start. An alias
// makes the tree a graph (it may even point back into its own anchor), so
// each collection is walked once.
class Walked {
 public:
  // Records `node` and tells whether it was new.
  bool Insert(const YAML::Node& node) {
    std::vector<YAML::Node>& here = by_position_[{node.Mark().line, node.Mark().column}];
    for (const YAML::Node& seen : here) {
      if (seen.is(node)) return false;
    }
    here.push_back(node);
    return true;
  }

 private:
  absl::flat_hash_map<std::pair<int, int>, std::vector<YAML::Node>> by_position_;
};

// Fails on a key written twice in one mapping anywhere under `root`, known
// to the settings or not. yaml-cpp keeps both pairs of such a key while a
// lookup silently takes the first; of several, the one written first in the
// file is reported.
absl::Status CheckUniqueKeys(const YAML::Node& root) {
  struct Pending {
    YAML::Node node;
    std::string where;
  };
  std::vector<Pending> pending = {{root, ""}};
  Walked walked;
  std::optional<YAML::Mark> earliest_at;
  absl::Status earliest;
  auto push = [&](const YAML::Node& node, std::string where) {
    if ((node.IsMap() || node.IsSequence()) && walked.Insert(node)) {
      pending.push_back({node, std::move(where)});
    }
  };
  // Each collection enters `pending` once, so this ends after as many
  // rounds as the file has collections.
  while (!pending.empty()) {
    const Pending current = std::move(pending.back());
    pending.pop_back();
    auto below = [&](const std::string& step) {
      return current.where.empty() ? step : absl::StrCat(current.where, ".", step);
    };
    if (current.node.IsSequence()) {
      std::size_t index = 0;
      for (const YAML::Node& item : current.node) {
        push(item, absl::StrCat(current.where, "[", index++, "]"));
      }
      continue;
    }
    absl::flat_hash_map<std::string, YAML::Mark> first_marks;
    for (const auto& pair : current.node) {
      const YAML::Node& key = pair.first;
      if (std::optional<std::string> identity = KeyIdentity(key)) {
        auto [first, inserted] = first_marks.try_emplace(*identity, key.Mark());
        const YAML::Mark at = key.Mark();
        if (!inserted &&
            (!earliest_at || std::pair(at.line, at.column) < std::pair(earliest_at->line, earliest_at->column))) {
          earliest_at = at;
          earliest = DuplicateKeyError(KeyName(key, true), current.where, at, first->second);
        }
      }
      push(key, below("?"));
      push(pair.second, below(KeyName(key, false)));
    }
  }
  return earliest;
}

}  // namespace

absl::StatusOr<std::string> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, absl::StrCat("open ", path));
  std::string text;
  char buf[16384];
  while (true) {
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
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  Config conf;
  if (root.IsNull() || !root.IsDefined()) return conf;
  if (!root.IsMap()) return absl::InvalidArgumentError("the settings are not a mapping");
  if (absl::Status unique = CheckUniqueKeys(root); !unique.ok()) return unique;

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

  for (const Fields* part : {&server, &proxy, &threads}) top.Merge(part->status());
  if (!top.status().ok()) return top.status();
  return conf;
}

absl::StatusOr<Config> Load(const std::string& path, std::istream& in, std::ostream& out) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    if (absl::Status generated = configGenerate(path, in, out); !generated.ok()) return generated;
  }
  absl::StatusOr<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return text.status();
  return ParseConfig(*text);
}

}  // namespace config
