// fake_task_server: the fake task server as a program of its own, for tests
// that run the worker where an in-process server cannot be reached. Options
// and file formats are described in task_server.h.
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "fakes/task_server.h"
#include "proto/grpc/health/v1/health.pb.h"
#include "proto/service/private/private_client.h"

namespace {

// The defaults match TaskServerOptions and the documented --health default. An empty path means
// the matching file is not used.
struct Flags {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string tasks, record, health = "none", health_file, fail_file, tls_cert, tls_key;
};

// Every malformed command line ends here with status 2, the same status main uses for start-up
// failures. A test can therefore tell it apart from the 0 of a signalled stop.
void Usage() {
  std::fprintf(stderr,
               "usage: fake_task_server [--host H] [--port N] [--tasks FILE] [--record FILE]\n"
               "       [--health none|serving|not_serving] [--health-file FILE]\n"
               "       [--fail-file FILE] [--tls-cert FILE --tls-key FILE]\n");
  std::exit(2);
}

// Every option takes exactly one value, so the loop steps over a name and its value together. A
// trailing name without a value, an unknown name, or a port outside 0..65535 calls Usage. The text
// options share one table that maps each flag name to the field it fills; a repeated option keeps
// its last value.
Flags ParseFlags(int argc, char** argv) {
  Flags flags;
  const std::map<std::string, std::string*> text = {{"--host", &flags.host},
                                                    {"--tasks", &flags.tasks},
                                                    {"--record", &flags.record},
                                                    {"--health", &flags.health},
                                                    {"--health-file", &flags.health_file},
                                                    {"--fail-file", &flags.fail_file},
                                                    {"--tls-cert", &flags.tls_cert},
                                                    {"--tls-key", &flags.tls_key}};
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) Usage();
    const std::string value = argv[i + 1];
    if (name == "--port") {
      if (!absl::SimpleAtoi(value, &flags.port) || flags.port < 0 || flags.port > 65535) Usage();
    } else if (auto it = text.find(name); it != text.end()) {
      *it->second = value;
    } else {
      Usage();
    }
  }
  // A certificate without a key, or a key without a certificate, is refused.
  if (flags.tls_cert.empty() != flags.tls_key.empty()) Usage();
  return flags;
}

// Reads the whole file as bytes. It returns nullopt only when the file cannot be opened, so an
// empty file yields an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Surrounding whitespace is stripped, so "serving\n" as written by a shell is accepted. Only three
// of the four modes can be named here; the denied mode has no spelling.
std::optional<fakes::Health> ParseHealth(std::string text) {
  text = std::string(absl::StripAsciiWhitespace(text));
  if (text == "none") return fakes::Health::kNotOffered;
  if (text == "serving") return fakes::Health::kServing;
  if (text == "not_serving") return fakes::Health::kNotServing;
  return std::nullopt;
}

// "CODE message", CODE a number or a status name.
std::optional<grpc::Status> ParseFailure(const std::string& text) {
  // The index of each name in this table is its gRPC status code. The name search and the numeric
  // path therefore both yield codes 0 to 16.
  static constexpr std::array<const char*, 17> kNames = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  // Example: "UNAVAILABLE down for maintenance" splits at the first space into the code text
  // "UNAVAILABLE" and the message "down for maintenance". SimpleAtoi fails on the name, the loop
  // finds it at index 14, and an UNAVAILABLE status is returned. "7 no" gives PERMISSION_DENIED
  // with the message "no". "OK" alone gives status OK, which clears a failure.
  std::string line = std::string(absl::StripAsciiWhitespace(text));
  const size_t space = line.find(' ');
  const std::string code_text = line.substr(0, space);
  const std::string message =
      space == std::string::npos ? "" : std::string(absl::StripLeadingAsciiWhitespace(line.substr(space)));
  int code = -1;
  if (!absl::SimpleAtoi(code_text, &code)) {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (code_text == kNames[i]) code = static_cast<int>(i);
    }
  }
  // An unknown name leaves the code at -1, and a number above 16 falls outside the table, so both
  // are refused.
  if (code < 0 || code >= static_cast<int>(kNames.size())) return std::nullopt;
  return grpc::Status(static_cast<grpc::StatusCode>(code), message);
}

// What a file looked like when it was last read.
struct Stamp {
  // A default Stamp stands for a missing file, and two missing files compare equal.
  bool exists = false;
  std::chrono::nanoseconds mtime{0};
  off_t size = 0;
  bool operator==(const Stamp&) const = default;
};

// The modification time is kept to the nanosecond and compared together with the size, since a
// rewrite or rename normally changes at least one of them.
Stamp StampOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  return {true, std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec),
          info.st_size};
}

// The files the server follows while it runs.
class Files {
 public:
  // The record file is opened once in append mode, so runs against the same path add lines.
  // Failing to open it stops the program before it listens.
  explicit Files(const Flags& flags) : flags_(flags) {
    if (!flags_.record.empty()) {
      record_ = std::fopen(flags_.record.c_str(), "a");
      if (record_ == nullptr) {
        std::perror(flags_.record.c_str());
        std::exit(2);
      }
    }
  }

  // The start-up state; the health file may be missing.
  void Load(fakes::TaskServer& server) {
    // By this point the task file has already been parsed once by main; this load sets the first
    // reply on the running server.
    if (!flags_.tasks.empty()) RefreshTasks(server);
    RefreshHealth(server);
  }

  // Runs on the serving thread before the call is answered, so whatever it changes applies to this
  // very call. The call is recorded first. Then a TaskRelease re-reads the task list, a health
  // call re-reads the health file, and every private.Private call re-reads the fail file.
  void OnCall(fakes::TaskServer& server, const fakes::ReceivedCall& call) {
    Record(call);
    if (call.method == private_::kTaskReleaseMethod) RefreshTasks(server);
    const bool health = call.method == fakes::kHealthCheckMethod || call.method == fakes::kHealthWatchMethod;
    if (health) {
      RefreshHealth(server);
    } else {
      RefreshFailure(server);
    }
  }

  // Re-reads the health file whenever it is written or moved into place.
  void WatchHealthFile(fakes::TaskServer& server) {
    if (flags_.health_file.empty()) return;
    const std::filesystem::path path(flags_.health_file);
    // The directory is watched rather than the file, because a rename into place replaces the
    // file's inode, which a watch on the file would not follow. IN_MOVED_TO covers such renames
    // and IN_CLOSE_WRITE covers writes in place.
    const std::string dir = path.has_parent_path() ? path.parent_path().string() : ".";
    const std::string name = path.filename().string();
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      std::perror("inotify");
      std::exit(2);
    }
    // The detached thread holds the server and this object by reference. main never returns
    // normally but ends with _Exit, so both stay alive while the thread can run.
    std::thread([this, &server, fd, name] {
      alignas(inotify_event) char buffer[4096];
      while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          // Directory events carry the name of the entry they concern, and events for other names
          // are skipped. Each record is a fixed header followed by len name bytes, which is why
          // the cursor advances by both.
          if (event->len > 0 && name == event->name) RefreshHealth(server);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }).detach();
  }

  // Takes the lock so that a Record in progress on a serving thread finishes its line before the
  // file closes. Later Records see the null handle and write nothing.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (record_ != nullptr) std::fclose(record_);
    record_ = nullptr;
  }

 private:
  // An unchanged stamp skips the read. A file that cannot be read or parsed keeps the previous
  // reply and its stamp, so the read is tried again on the next TaskRelease. Before the first load
  // the stored stamp is the default one, equal to that of a missing file.
  bool RefreshTasks(fakes::TaskServer& server) {
    std::lock_guard<std::mutex> lock(mu_);
    const Stamp stamp = StampOf(flags_.tasks);
    if (stamp == tasks_stamp_) return true;
    std::optional<std::string> text = ReadFile(flags_.tasks);
    private_::TaskReleaseReply reply;
    if (!text || !google::protobuf::TextFormat::ParseFromString(*text, &reply)) {
      std::fprintf(stderr, "fake_task_server: cannot read the task list %s\n", flags_.tasks.c_str());
      return false;
    }
    server.SetReply(std::move(reply));
    tasks_stamp_ = stamp;
    return true;
  }

  // A missing file keeps the current mode. Bad content leaves the stamp unchanged, so the file is
  // read again on the next health call or inotify event.
  void RefreshHealth(fakes::TaskServer& server) {
    std::lock_guard<std::mutex> lock(mu_);
    if (flags_.health_file.empty()) return;
    const Stamp stamp = StampOf(flags_.health_file);
    if (!stamp.exists || stamp == health_stamp_) return;
    std::optional<std::string> text = ReadFile(flags_.health_file);
    std::optional<fakes::Health> health = text ? ParseHealth(*text) : std::nullopt;
    if (!health) {
      std::fprintf(stderr, "fake_task_server: bad health file %s\n", flags_.health_file.c_str());
      return;
    }
    server.SetHealth(*health);
    health_stamp_ = stamp;
  }

  // No stamp is kept here, so the file is read on every call. Removing the file therefore clears
  // the failure at the next call, because an unreadable file counts as OK. Bad content is logged
  // and also clears the failure.
  void RefreshFailure(fakes::TaskServer& server) {
    if (flags_.fail_file.empty()) return;
    std::optional<std::string> text = ReadFile(flags_.fail_file);
    std::optional<grpc::Status> failure = text ? ParseFailure(*text) : grpc::Status::OK;
    if (!failure) {
      std::fprintf(stderr, "fake_task_server: bad fail file %s\n", flags_.fail_file.c_str());
      failure = grpc::Status::OK;
    }
    server.FailWith(failure->error_code(), failure->error_message());
  }

  // The line is built without the lock and written under it, so lines from concurrent calls never
  // interleave. The flush after each line lets a test read the record while the program still
  // runs.
  void Record(const fakes::ReceivedCall& call) {
    if (flags_.record.empty()) return;
    nlohmann::json line;
    line["method"] = call.method;
    nlohmann::json metadata = nlohmann::json::object();
    for (const auto& [key, value] : call.metadata) {
      const bool binary = key.size() >= 4 && key.compare(key.size() - 4, 4, "-bin") == 0;
      // Repeated keys collect their values in an array in the order received; two authorization
      // values become ["Bearer a", "Bearer b"].
      metadata[key].push_back(binary ? absl::Base64Escape(value) : value);
    }
    line["metadata"] = metadata;
    line["deadline"] = nullptr;
    if (call.deadline) {
      // The value is the milliseconds left at arrival: a 30 s client deadline shows as a little
      // under 30000.
      line["deadline"] = std::chrono::duration_cast<std::chrono::milliseconds>(*call.deadline - call.received).count();
    }
    line["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(call.received.time_since_epoch()).count();
    line["request"] = RequestJson(call);
    // The replace handler substitutes invalid UTF-8 instead of throwing, since metadata values
    // outside the "-bin" keys are written as received.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(mu_);
    if (record_ == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), record_);
    std::fflush(record_);
  }

  // The message type follows the method. Any other method, including both health methods, is read
  // as a HealthCheckRequest. A request that fails to parse or convert is recorded as null.
  static nlohmann::json RequestJson(const fakes::ReceivedCall& call) {
    std::unique_ptr<google::protobuf::Message> message;
    if (call.method == private_::kTaskReleaseMethod) {
      message = std::make_unique<private_::TaskReleaseReq>();
    } else if (call.method == private_::kResultUploadMethod) {
      message = std::make_unique<private_::ResultUploadReq>();
    } else if (call.method == private_::kStatusReportMethod) {
      message = std::make_unique<private_::StatusReportReq>();
    } else {
      message = std::make_unique<grpc::health::v1::HealthCheckRequest>();
    }
    std::string json;
    if (!message->ParseFromString(call.request) || !google::protobuf::util::MessageToJsonString(*message, &json).ok()) {
      return nullptr;
    }
    return nlohmann::json::parse(json, nullptr, false);
  }

  // Holds a reference, so the Flags must outlive this object; main keeps both for the life of the
  // program.
  const Flags& flags_;
  std::mutex mu_;  // guards the stamps and the record file
  Stamp tasks_stamp_, health_stamp_;
  std::FILE* record_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const Flags flags = ParseFlags(argc, argv);

  // Every thread, gRPC's included, inherits this mask; main takes the
  // signals with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Without the block, SIGTERM could reach a gRPC thread and end the process through the default
  // action. That would skip Stop and give a non-zero status.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fakes::TaskServer::Options options;
  options.host = flags.host;
  options.port = flags.port;
  // An unknown --health value is a usage error.
  std::optional<fakes::Health> health = ParseHealth(flags.health);
  if (!health) Usage();
  options.health = *health;
  if (!flags.tls_cert.empty()) {
    std::optional<std::string> cert = ReadFile(flags.tls_cert);
    std::optional<std::string> key = ReadFile(flags.tls_key);
    if (!cert || !key) {
      std::fprintf(stderr, "fake_task_server: cannot read the TLS files\n");
      return 2;
    }
    options.tls_cert_pem = *cert;
    options.tls_key_pem = *key;
  }

  // The task file is parsed here only to fail with status 2 before listening. This reply is
  // discarded, and Files::Load sets the served one once the server exists.
  if (!flags.tasks.empty()) {
    std::optional<std::string> text = ReadFile(flags.tasks);
    private_::TaskReleaseReply reply;
    if (!text || !google::protobuf::TextFormat::ParseFromString(*text, &reply)) {
      std::fprintf(stderr, "fake_task_server: cannot read the task list %s\n", flags.tasks.c_str());
      return 2;
    }
  }

  Files files(flags);
  // The callback refers to files, which is declared before the server.
  options.on_call = [&files](fakes::TaskServer& server, const fakes::ReceivedCall& call) {
    files.OnCall(server, call);
  };
  fakes::TaskServer server(std::move(options));
  if (!server.started()) {
    std::fprintf(stderr, "fake_task_server: cannot listen on %s:%d\n", flags.host.c_str(), flags.port);
    return 2;
  }
  // Loading after the server starts lets a present health file override --health.
  files.Load(server);
  files.WatchHealthFile(server);

  // The line is printed only after the files are loaded and watched, so a reader of it may rely on
  // them. The flush matters because stdout on a pipe is fully buffered.
  std::printf("listening %d\n", server.port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  // The server stops before the record closes, so no call is left to write after Close.
  server.Stop();
  files.Close();
  std::fflush(stdout);
  std::fflush(stderr);
  // The health-file watcher still runs; leave without static destructors.
  std::_Exit(0);
}
