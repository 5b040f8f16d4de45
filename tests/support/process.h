// Runs a program (the worker binary, a fake peer) as a child process for a
// test: its own working folder, standard input from a text, standard output
// and error captured to files, bounded waits, and a kill at the end. The
// program starts with SIGPIPE at its default action, as from a shell.
#ifndef TESTS_SUPPORT_PROCESS_H_
#define TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

class Process {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> args;
    std::string working_dir;
    // Written to standard input, which is then closed.
    std::string input;
    // Extra environment entries ("NAME=value"), each in place of an
    // inherited one of its name; the rest is inherited.
    std::vector<std::string> env;
    // Names of inherited entries to leave out.
    std::vector<std::string> unset;
    // The child is killed when the thread that started it ends, so that a
    // runner killed without a chance to clean up leaves nothing behind.
    bool die_with_parent = false;
    // When not -1, the descriptor that the child's standard output (error)
    // is, in place of the capture file, and Stdout() (Stderr()) is empty. The
    // caller keeps and closes it.
    int stdout_fd = -1;
    int stderr_fd = -1;
  };

  explicit Process(Options options);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or nullopt when it still runs after `timeout`. A process
  // ended by a signal reports 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill();
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output holds `text`, at most `timeout`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);

 private:
  Options options_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The path of the worker binary in the build tree.
std::string ClientBinary();
// A path below the build tree, from the CTest environment.
std::string BuildPath(const std::string& relative);

// A new empty folder below the system's temporary folder, removed by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content, int mode = 0644) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// The number of threads of process `pid` (this process by default), from
// /proc; -1 when it cannot be read.
int ThreadCount(int pid = 0);
// The ids of this process's threads, from /proc/self/task.
std::set<int> ThreadIds();
// How many threads of this process are not among `before`: the threads
// started since `before` was taken that are still there. A thread counted
// in `before` that is still leaving (it has finished its work, and the
// system has not yet removed it) changes nothing, and Linux gives no id out
// again until its ids wrap around. So a test counts only the threads that
// it causes.
int ThreadsStartedSince(const std::set<int>& before);
// The threads of this process started since `before` was taken (see
// ThreadsStartedSince) apart from gRPC's, which gRPC starts and ends as its
// timers and calls need, and which it names ("grpc_global_tim",
// "default-executo", ...). Every other thread counts: ours, named for what
// it runs ("loop 1"), and those of the tests and the fakes.
int ThreadsOutsideGrpcStartedSince(const std::set<int>& before);

// Waits until `ready` holds, checking every 20 ms, at most `timeout`.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PROCESS_H_
