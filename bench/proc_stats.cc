/*
 * Reads a process's figures from /proc text files and turns two readings of the same process into
 * CPU spent. ReadProcess and ReadMemory fill their structs from the status and stat files and from
 * the per-thread files under task/. A file that cannot be read comes back empty, so its values
 * read as zero rather than raising an error. CpuSpent and CpuByName match the threads of two
 * readings by id: a thread only in the later reading counts from zero, and one only in the earlier
 * counts as ended.
 */
#include "bench/proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace bench {
namespace {

// Prefixes of the names gRPC gives its threads; the kernel keeps 15 bytes of
// a name, so the longer ones arrive cut.
constexpr std::string_view kGrpcThreadPrefixes[] = {
    "event_engine",   "default-execut", "resolver-execu", "grpc_global_ti", "timer_manager",
    "global-executo", "grpcpp_sync_se", "grpc_",          "executor",
};

// A missing or unreadable file gives an empty string, which callers take to mean that the process
// or thread is gone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Callers pass keys that begin with a newline, so a key matches only at the start of a line.
// strtoll skips the blanks after the colon and stops before the " kB" unit. A key that is absent
// gives 0.
int64_t StatusValue(const std::string& status, std::string_view key) {
  size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoll(status.c_str() + at + key.size(), nullptr, 10);
}

// utime + stime of a stat line: fields 14 and 15, counted after the name,
// which sits in parentheses and may hold blanks.
int64_t StatTicks(const std::string& stat) {
  // The last ')' closes the name, even when the name itself holds ')' or blanks. For example, in
  // "12 (a) b) S 1 ...", the fields start at "S".
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  int64_t utime = 0, stime = 0;
  // The first field after the name is field 3 (state).
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    // Reading stops after field 15. A line cut short leaves the missing times at 0.
    if (index == 14) utime = std::atoll(field.c_str());
    if (index == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

}  // namespace

int64_t ProcessFigures::LiveOnCpuNs() const {
  int64_t sum = 0;
  for (const ThreadFigures& thread : tasks) sum += thread.on_cpu_ns;
  return sum;
}

std::map<std::string, int> ProcessFigures::ThreadsByName() const {
  std::map<std::string, int> names;
  for (const ThreadFigures& thread : tasks) ++names[thread.name];
  return names;
}

int ProcessFigures::GrpcThreads() const {
  int count = 0;
  for (const ThreadFigures& thread : tasks) count += IsGrpcThread(thread.name);
  return count;
}

MemoryFigures ReadMemory(pid_t pid) {
  MemoryFigures figures;
  figures.taken = std::chrono::steady_clock::now();
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  figures.ok = !status.empty();
  figures.vm_rss_kib = StatusValue(status, "\nVmRSS:");
  figures.rss_anon_kib = StatusValue(status, "\nRssAnon:");
  figures.vm_hwm_kib = StatusValue(status, "\nVmHWM:");
  return figures;
}

ProcessFigures ReadProcess(pid_t pid) {
  ProcessFigures figures;
  figures.taken = std::chrono::steady_clock::now();
  const std::string root = "/proc/" + std::to_string(pid);
  const std::string status = ReadFile(root + "/status");
  const std::string stat = ReadFile(root + "/stat");
  // With either file empty, the figures keep ok false and list no threads.
  if (status.empty() || stat.empty()) return figures;
  figures.threads = static_cast<int>(StatusValue(status, "\nThreads:"));
  figures.vm_rss_kib = StatusValue(status, "\nVmRSS:");
  figures.rss_anon_kib = StatusValue(status, "\nRssAnon:");
  figures.cpu_ticks = StatTicks(stat);

  std::error_code error;
  // The error_code overload ends the loop on failure instead of throwing; the error then turns ok
  // false below.
  for (const auto& entry : std::filesystem::directory_iterator(root + "/task", error)) {
    ThreadFigures thread;
    // Each entry's folder name is the thread id.
    thread.tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    const std::string dir = entry.path().string();
    thread.name = ReadFile(dir + "/comm");
    while (!thread.name.empty() && thread.name.back() == '\n') thread.name.pop_back();
    const std::string thread_stat = ReadFile(dir + "/stat");
    // A thread that ended while the folder was read.
    if (thread_stat.empty()) continue;
    thread.cpu_ticks = StatTicks(thread_stat);
    // atoll stops at the first blank, so only schedstat's first field, the on-CPU nanoseconds, is
    // kept.
    thread.on_cpu_ns = std::atoll(ReadFile(dir + "/schedstat").c_str());
    figures.tasks.push_back(std::move(thread));
  }
  figures.ok = !error && figures.threads > 0;
  return figures;
}

bool IsGrpcThread(std::string_view name) {
  for (std::string_view prefix : kGrpcThreadPrefixes) {
    // substr clips to the name's length, so a name shorter than a prefix never matches it.
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

double TicksToMs(int64_t ticks) {
  // Computed once per process. At 100 ticks a second, one tick is 10 ms.
  static const double ms_per_tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(ticks) * ms_per_tick;
}

CpuBetween CpuSpent(const ProcessFigures& from, const ProcessFigures& to) {
  CpuBetween spent;
  spent.stat_ms = TicksToMs(to.cpu_ticks - from.cpu_ticks);
  std::unordered_map<pid_t, int64_t> before;
  for (const ThreadFigures& thread : from.tasks) before[thread.tid] = thread.on_cpu_ns;
  int64_t exact_ns = 0;
  for (const ThreadFigures& thread : to.tasks) {
    auto it = before.find(thread.tid);
    // A thread that is new in `to` adds its whole on-CPU time. Matched entries are erased, so the
    // ones left over are the threads that ended.
    exact_ns += thread.on_cpu_ns - (it == before.end() ? 0 : it->second);
    if (it != before.end()) before.erase(it);
  }
  spent.ended_threads = static_cast<int>(before.size());
  spent.exact_ms = static_cast<double>(exact_ns) / 1e6;
  return spent;
}

std::vector<NameCpu> CpuByName(const ProcessFigures& from, const ProcessFigures& to, pid_t pid) {
  std::unordered_map<pid_t, const ThreadFigures*> before;
  for (const ThreadFigures& thread : from.tasks) before[thread.tid] = &thread;
  std::map<std::string, NameCpu> names;
  auto entry = [&names](const std::string& name) -> NameCpu& {
    NameCpu& n = names[name];
    n.name = name;
    return n;
  };
  for (const ThreadFigures& thread : to.tasks) {
    NameCpu& n = entry(thread.name);
    ++n.threads;
    n.main |= thread.tid == pid;
    int64_t ns = thread.on_cpu_ns;
    if (auto it = before.find(thread.tid); it != before.end()) {
      ns -= it->second->on_cpu_ns;
      before.erase(it);
    } else {
      ++n.started;
    }
    n.exact_ms += static_cast<double>(ns) / 1e6;
  }
  // An ended thread is counted under its name at `from`. This may create an entry with no live
  // threads and 0 ms.
  for (const auto& [tid, thread] : before) ++entry(thread->name).ended;
  std::vector<NameCpu> sorted;
  for (auto& [name, n] : names) sorted.push_back(std::move(n));
  // The map iterates names alphabetically, and the stable sort keeps that order among names with
  // equal CPU.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const NameCpu& a, const NameCpu& b) { return a.exact_ms > b.exact_ms; });
  return sorted;
}

}  // namespace bench
