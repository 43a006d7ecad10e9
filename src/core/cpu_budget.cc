/*
 * Works out a possibly fractional CPU count from the affinity mask and control group quotas.
 * availableCpus() passes the process's group list to cgroupCpuLimit(), which visits each listed
 * group and its parents and has the quota files parsed. The results are folded together with
 * tighter(). Throughout, 0 means no limit, so an unreadable file never lowers the answer.
 */
#include "core/cpu_budget.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#include <thread>

namespace tarnwick {
namespace {

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// A positive number at the start of `text` (after blanks), or 0.
double leadingNumber(const std::string& text, size_t* end = nullptr) {
  size_t i = text.find_first_not_of(" \t\n");
  if (i == std::string::npos) return 0;
  const char* start = text.c_str() + i;
  char* stop = nullptr;
  double value = std::strtod(start, &stop);
  if (stop == start) return 0;
  // Set only on success, so callers must initialize it.
  if (end != nullptr) *end = i + static_cast<size_t>(stop - start);
  return value;
}

// The tighter of two limits, where 0 means none.
double tighter(double a, double b) {
  if (a <= 0) return b;
  if (b <= 0) return a;
  return std::min(a, b);
}

// `path` ("/a/b") and each group above it ("/a", "/"), as directory suffixes.
std::vector<std::string> groupAndParents(std::string path) {
  std::vector<std::string> out;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // "/a/b" yields "/a/b", "/a" and "": the last is empty, so appending "/cpu.max" reaches the file
  // at the mount's root.
  for (;;) {
    out.push_back(path);
    size_t slash = path.find_last_of('/');
    if (path.empty() || slash == std::string::npos) break;
    path.erase(slash);
  }
  return out;
}

}  // namespace

double parseCpuMax(const std::string& text) {
  size_t i = text.find_first_not_of(" \t\n");
  if (i == std::string::npos || text.compare(i, 3, "max") == 0) return 0;
  size_t end = 0;
  double quota = leadingNumber(text, &end);
  // Parsing resumes where the quota ended: "150000 100000" gives 150000 / 100000 = 1.5 CPUs.
  double period = leadingNumber(text.substr(end));
  if (quota <= 0) return 0;
  if (period <= 0) period = 100000;  // the kernel's default period
  return quota / period;
}

double parseCfsQuota(const std::string& quota, const std::string& period) {
  size_t i = quota.find_first_not_of(" \t\n");
  // A leading minus, as in "-1", means no quota.
  if (i == std::string::npos || quota[i] == '-') return 0;
  double q = leadingNumber(quota);
  double p = leadingNumber(period);
  return q > 0 && p > 0 ? q / p : 0;
}

// Limits of parent groups bind too: with 2 CPUs on "/a/b" and 1.5 on "/a", the result is 1.5.
double cgroupCpuLimit(const std::string& root, const std::string& selfCgroup) {
  double limit = 0;
  std::istringstream lines(selfCgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // hierarchy-id:controllers:path
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    std::string text;
    // The v2 entry has hierarchy 0 and an empty controller list, as in "0::/a/b".
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      for (const std::string& group : groupAndParents(path)) {
        if (readFile(root + group + "/cpu.max", text)) limit = tighter(limit, parseCpuMax(text));
      }
      continue;
    }
    bool hasCpu = false;
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) hasCpu = hasCpu || name == "cpu";
    if (!hasCpu) continue;
    // The hierarchy is mounted as its controller list ("cpu,cpuacct"), often also
    // reachable as "cpu".
    for (const std::string& mount : {root + "/" + controllers, root + "/cpu"}) {
      // Records that quota files were readable, even if they set no limit; the "/cpu" mount is
      // tried only when none were.
      bool found = false;
      for (const std::string& group : groupAndParents(path)) {
        std::string quota;
        std::string period;
        if (readFile(mount + group + "/cpu.cfs_quota_us", quota) &&
            readFile(mount + group + "/cpu.cfs_period_us", period)) {
          found = true;
          limit = tighter(limit, parseCfsQuota(quota, period));
        }
      }
      if (found) break;
    }
  }
  return limit;
}

double availableCpus() {
  // Static initialization runs once even with concurrent callers; later changes to quota or
  // affinity go unnoticed.
  static const double cpus = [] {
    double count = 0;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // On failure count stays 0, which tighter() takes as no limit, so a quota can still decide.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) count = CPU_COUNT(&set);
    std::string self;
    if (readFile("/proc/self/cgroup", self)) count = tighter(count, cgroupCpuLimit("/sys/fs/cgroup", self));
#endif
    // hardware_concurrency() may itself return 0, hence the final fallback to one CPU.
    if (count <= 0) count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1.0;
  }();
  return cpus;
}

}  // namespace tarnwick
