// Figures of a running process read from /proc, for the benchmark's report:
// its threads with their names and CPU time, its memory, and its CPU time as
// a whole. Nothing here touches the process; it only reads its files.
#ifndef BENCH_PROC_STATS_H_
#define BENCH_PROC_STATS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct ThreadFigures {
  pid_t tid = 0;
  std::string name;       // /proc/PID/task/TID/comm, at most 15 bytes
  int64_t cpu_ticks = 0;  // utime + stime of the thread's stat
  int64_t on_cpu_ns = 0;  // first field of the thread's schedstat
};

struct ProcessFigures {
  bool ok = false;  // false when the process is gone or /proc could not be read
  std::chrono::steady_clock::time_point taken;
  int threads = 0;           // "Threads:" of /proc/PID/status
  int64_t vm_rss_kib = 0;    // "VmRSS:"
  int64_t rss_anon_kib = 0;  // "RssAnon:"
  // utime + stime of /proc/PID/stat: every thread, ended ones included, in
  // clock ticks.
  int64_t cpu_ticks = 0;
  // The threads alive when read, by /proc/PID/task.
  std::vector<ThreadFigures> tasks;

  // The on-CPU time of the live threads, in nanoseconds. Unlike `cpu_ticks`
  // it is exact, but it misses threads that have ended.
  int64_t LiveOnCpuNs() const;
  // Live threads by name.
  std::map<std::string, int> ThreadsByName() const;
  // How many live threads gRPC started (see IsGrpcThread).
  int GrpcThreads() const;
};

ProcessFigures ReadProcess(pid_t pid);

// The memory figures of /proc/PID/status alone: cheap enough to read ten
// times a second while the process runs thousands of threads.
struct MemoryFigures {
  bool ok = false;  // false when the process is gone
  std::chrono::steady_clock::time_point taken;
  int64_t vm_rss_kib = 0;    // "VmRSS:"
  int64_t rss_anon_kib = 0;  // "RssAnon:": the process's own memory
  int64_t vm_hwm_kib = 0;    // "VmHWM:": the highest VmRSS so far
};
MemoryFigures ReadMemory(pid_t pid);

// Whether a thread name is one that gRPC gives its own threads (event
// engine, executors, timers, sync server pollers).
bool IsGrpcThread(std::string_view name);

double TicksToMs(int64_t ticks);

// CPU spent between two readings of the same process, in milliseconds.
struct CpuBetween {
  double stat_ms = 0;   // from the stat ticks: coarse (10 ms steps), complete
  double exact_ms = 0;  // from the schedstat of threads alive at `to`
  // Threads alive at `from` and gone at `to`: their CPU since `from` is
  // missing from `exact_ms`, so the exact figure is then a lower bound.
  int ended_threads = 0;
};
CpuBetween CpuSpent(const ProcessFigures& from, const ProcessFigures& to);

// The CPU that the threads of one name spent between two readings of the
// same process, from their schedstat. A thread is matched by its id and
// counted under its name at `to`; one that started after `from` counts from
// its start. One that ended before `to` is left out of its name's figure
// (its last reading is unknown), and only counted in `ended`.
struct NameCpu {
  std::string name;
  int threads = 0;  // alive at `to`
  int started = 0;  // of those, not yet alive at `from`
  int ended = 0;    // alive at `from` under this name, gone at `to`
  double exact_ms = 0;
  bool main = false;  // holds the process's first thread (tid == pid)
};
// Busiest name first.
std::vector<NameCpu> CpuByName(const ProcessFigures& from, const ProcessFigures& to, pid_t pid);

}  // namespace bench

#endif  // BENCH_PROC_STATS_H_
