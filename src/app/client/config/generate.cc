// First start: the four console questions and the settings file written from
// their answers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <istream>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "app/client/config/config.h"

namespace config {
namespace {

constexpr char kPromptName[] = "请输入客户端名称: ";
constexpr char kPromptAddr[] = "请输入服务端地址: ";
constexpr char kPromptPort[] = "请输入服务端端口: ";
constexpr char kPromptToken[] = "请输入服务端Token: ";

// Writes `prompt` and reads the next whitespace-delimited word.
absl::StatusOr<std::string> Ask(std::istream& in, std::ostream& out, const char* prompt) {
  // Flushed so the prompt is shown before the read below waits on `in`, even when `out` is
  // buffered.
  out << prompt << std::flush;
  std::string word;
  // `>>` skips leading whitespace and stops at the next one, so an answer typed with a space
  // yields only its first word, and the rest is read as the answer to the next question.
  if (in >> word) return word;
  // End of input before any word, such as a closed console, is OutOfRange; any other stream
  // failure is DataLoss.
  if (in.eof()) return absl::OutOfRangeError("unexpected end of input");
  return absl::DataLossError("reading the answer failed");
}

absl::StatusOr<int64_t> ParsePort(const std::string& word) {
  std::string_view digits = word;
  // from_chars takes no leading '+', so one is dropped: "+8080" gives 8080. A lone "+" is kept and
  // then fails.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  int64_t port = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole word must be consumed: "80a" stops at 'a' and fails, and a value beyond int64 fails
  // with result_out_of_range.
  if (err != std::errc() || end != digits.data() + digits.size()) {
    return absl::InvalidArgumentError(absl::StrCat("expected an integer port, got \"", word, "\""));
  }
  return port;
}

// True when a plain scalar holding `text` would be read by a YAML 1.1 or 1.2
// reader as null, a bool, a number, a time stamp or a merge key rather than
// as a string.
bool ReadsAsOtherType(const std::string& text) {
  // Built on the first call and kept for the rest of the process.
  static const std::regex* const kNonString = new std::regex(
      // integers: binary, octal, hexadecimal, decimal, sexagesimal
      "[-+]?(0b[01_]+|0o[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"
      // floats, with or without a fraction, and the special values
      "|[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      // dates and times
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "(([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)?"
      "|<<|=",
      std::regex::ECMAScript | std::regex::optimize);
  // The word list is compared without case, so "Yes", "NULL" and the empty text match. The pattern
  // below is matched on the text as given.
  const std::string lower = absl::AsciiStrToLower(text);
  for (const char* word : {"", "~", "null", "y", "yes", "n", "no", "true", "false", "on", "off"}) {
    if (lower == word) return true;
  }
  // regex_match needs the whole text to match: "0123" and "1:30" match, "8080a" does not.
  return std::regex_match(text, *kNonString);
}

void Text(YAML::Emitter& e, const char* key, const std::string& value) {
  e << YAML::Key << key << YAML::Value;
  // Matching texts are double-quoted so they read back as strings: a token "0123" is written
  // quoted and not read back as the number 123.
  if (ReadsAsOtherType(value)) e << YAML::DoubleQuoted;
  e << value;
}

void Integer(YAML::Emitter& e, const char* key, int64_t value) {
  e << YAML::Key << key << YAML::Value << static_cast<long long>(value);
}

// The shortest text that reads back as the same number.
std::string FloatText(double value) {
  // NaN and the infinities take YAML's spellings, since to_chars would write "nan" or "inf", which
  // YAML reads as strings.
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  char buf[64];
  // Without a format, to_chars gives the shortest text that round-trips: 0.1 gives "0.1", 2.0
  // gives "2".
  auto [end, err] = std::to_chars(buf, buf + sizeof buf, value);
  if (err != std::errc()) return "0";
  return std::string(buf, end);
}

absl::Status WriteFile(const std::string& path, const std::string& text) {
  // Mode 0600 applies only when the file is created; an existing file is truncated and keeps its
  // mode. O_CLOEXEC keeps the descriptor out of executed children.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return absl::ErrnoToStatus(errno, absl::StrCat("open ", path));
  size_t done = 0;
  // write may take fewer bytes than asked, so this loops until all are written. An EINTR
  // interruption is retried.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int error = errno;
      close(fd);
      return absl::ErrnoToStatus(error, absl::StrCat("write ", path));
    }
    done += static_cast<size_t>(n);
  }
  // A close failure is reported as well, since a write error can first show up there.
  if (close(fd) != 0) return absl::ErrnoToStatus(errno, absl::StrCat("close ", path));
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Config> AskConsole(std::istream& in, std::ostream& out) {
  Config conf;
  // Each answer must succeed before the next prompt is shown. The port is parsed before the token
  // is asked for, so a bad port ends the questions at once.
  absl::StatusOr<std::string> name = Ask(in, out, kPromptName);
  if (!name.ok()) return name.status();
  absl::StatusOr<std::string> addr = Ask(in, out, kPromptAddr);
  if (!addr.ok()) return addr.status();
  absl::StatusOr<std::string> port_word = Ask(in, out, kPromptPort);
  if (!port_word.ok()) return port_word.status();
  absl::StatusOr<int64_t> port = ParsePort(*port_word);
  if (!port.ok()) return port.status();
  absl::StatusOr<std::string> token = Ask(in, out, kPromptToken);
  if (!token.ok()) return token.status();
  // Nothing is stored until all four answers are in. Version, Proxy and Threads stay zero.
  conf.Name = *std::move(name);
  conf.Server.Addr = *std::move(addr);
  conf.Server.Port = *port;
  conf.Server.Token = *std::move(token);
  return conf;
}

absl::StatusOr<std::string> SerializeConfig(const Config& conf) {
  YAML::Emitter e;
  e.SetIndent(4);
  e << YAML::BeginMap;
  // Written plain: the text is a number by construction.
  e << YAML::Key << "version" << YAML::Value << FloatText(conf.Version);
  Text(e, "name", conf.Name);

  e << YAML::Key << "server" << YAML::Value << YAML::BeginMap;
  Text(e, "addr", conf.Server.Addr);
  Integer(e, "port", conf.Server.Port);
  Text(e, "token", conf.Server.Token);
  e << YAML::EndMap;

  e << YAML::Key << "proxy" << YAML::Value << YAML::BeginMap;
  Text(e, "api", conf.Proxy.Api);
  Text(e, "app", conf.Proxy.App);
  Text(e, "grpc", conf.Proxy.Grpc);
  e << YAML::EndMap;

  const Threads& t = conf.Threads;
  e << YAML::Key << "threads" << YAML::Value << YAML::BeginMap;
  Integer(e, "new_rank", t.NewRank);
  Integer(e, "old_rank", t.OldRank);
  Integer(e, "grab_list", t.GrabList);
  Integer(e, "regular_task", t.RegularTask);
  Integer(e, "dynamic_reply", t.DynamicReply);
  Integer(e, "small_activity", t.SmallActivity);
  Integer(e, "big_activity", t.BigActivity);
  Integer(e, "collection_holder_rank", t.CollectionHolderRank);
  Integer(e, "collection_owner", t.CollectionOwner);
  Integer(e, "dan_mu", t.DanMu);
  Integer(e, "space_dynamic", t.SpaceDynamic);
  e << YAML::EndMap;

  e << YAML::EndMap;
  // The emitter records errors instead of throwing, so they are checked once after the whole
  // mapping is written.
  if (!e.good()) return absl::InternalError(e.GetLastError());
  // The emitter's text has no final line break, so one is added.
  return absl::StrCat(e.c_str(), "\n");
}

absl::Status configGenerate(const std::string& path, std::istream& in, std::ostream& out) {
  absl::StatusOr<Config> conf = AskConsole(in, out);
  if (!conf.ok()) return conf.status();
  absl::StatusOr<std::string> text = SerializeConfig(*conf);
  if (!text.ok()) return text.status();
  // The file is written only after all answers and the serialization succeed, so a failed question
  // leaves no file behind.
  return WriteFile(path, *text);
}

}  // namespace config
