// How many CPUs this process may really use: the CPUs of its affinity mask, capped
// by the CPU quota of its control group (cgroup v2 `cpu.max`, v1
// `cpu.cfs_quota_us` / `cpu.cfs_period_us`). A container limited to one CPU by a
// quota still sees every CPU of the machine in its affinity mask (and in
// os.availableParallelism()); what the dispatcher decides from this (whether to
// spin while it waits for work) must see the quota too.
//
// Pure functions of their inputs except availableCpus(), which reads the process's
// own files once. No Node-API: the native unit tests call them on fixtures.
#pragma once

#include <string>

namespace tarnwick {

// The CPUs a cgroup v2 `cpu.max` text ("max 100000", "150000 100000") allows, or 0
// when it sets no limit or cannot be read.
double parseCpuMax(const std::string& text);
// The CPUs a cgroup v1 quota and period ("-1" / "100000", "50000" / "100000") allow,
// or 0 when they set no limit or cannot be read.
double parseCfsQuota(const std::string& quota, const std::string& period);

// The tightest CPU limit of the control groups of a process whose /proc/self/cgroup
// reads `selfCgroup`, with the cgroup hierarchies mounted under `root`
// ("/sys/fs/cgroup"): the limit of its own group and of every group above it, in
// v2 (`0::/path`) and in v1 (a hierarchy whose controllers include `cpu`). 0 when no
// group sets one.
double cgroupCpuLimit(const std::string& root, const std::string& selfCgroup);

// The CPUs of the affinity mask capped by the control groups' limit, above 0 (a
// quota of half a CPU answers 0.5). Read once, on first use, from the process's own
// files; any thread.
double availableCpus();

}  // namespace tarnwick
