// The CPU limit of control groups: the files' formats, v1 and v2 hierarchies laid
// out as fixtures in a temporary directory, limits set above the process's own
// group, and the tighter of several.
#include "core/cpu_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Checks how a CPU limit is worked out, from the text of a single file up to a whole tree of
// groups. The parser tests pass literal strings, while the fixture tests write small trees under a
// temporary root and hand cgroupCpuLimit that root with the text of a process's membership list.
// Results are CPU counts, quota divided by period, and 0 stands for no limit throughout. A 0 must
// therefore lose to a real limit when several are combined.
TEST(CpuBudget, ParsesCpuMax) {
  struct Case {
    const char* text;
    double cpus;
  };
  const Case cases[] = {
      {"max 100000\n", 0},     {"100000 100000\n", 1}, {"50000 100000\n", 0.5},
      {"250000 100000", 2.5},  {"150000\n", 1.5},      {"", 0},
      {"garbage\n", 0},        {"0 100000\n", 0},
  };
  // 250000 over 100000 gives 2.5. With the period left out, "150000" gives 1.5, so the period
  // counts as 100000. Empty text, garbage and a zero quota all give 0.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(tarnwick::parseCpuMax(c.text), c.cpus) << c.text;
}

// In v1 the quota and period come from two files. A quota of -1 means unlimited, and if either
// text is empty the result is 0: a missing period is not filled in here as it is for cpu.max.
TEST(CpuBudget, ParsesCfsQuota) {
  EXPECT_DOUBLE_EQ(tarnwick::parseCfsQuota("-1\n", "100000\n"), 0);
  EXPECT_DOUBLE_EQ(tarnwick::parseCfsQuota("100000\n", "100000\n"), 1);
  EXPECT_DOUBLE_EQ(tarnwick::parseCfsQuota("50000\n", "100000\n"), 0.5);
  EXPECT_DOUBLE_EQ(tarnwick::parseCfsQuota("300000", "100000"), 3);
  EXPECT_DOUBLE_EQ(tarnwick::parseCfsQuota("100000", ""), 0);
  EXPECT_DOUBLE_EQ(tarnwick::parseCfsQuota("", "100000"), 0);
}

class CgroupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tarnwick-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    fs::path file = fs::path(root_) / relative;
    fs::create_directories(file.parent_path());
    // Opening the file truncates it, so a test can change a limit by writing the same path again.
    // The temporary stream closes at the end of this statement, before the code under test reads
    // the file.
    std::ofstream(file) << text;
  }

  std::string root_;
};

TEST_F(CgroupFixture, V2ReadsItsGroupAndTheGroupsAbove) {
  write("cpu.max", "max 100000\n");
  write("app/cpu.max", "200000 100000\n");
  write("app/worker/cpu.max", "max 100000\n");
  // The worker group has no limit of its own, but its parent app allows 200000 / 100000 = 2, which
  // binds it. Once the worker is set to 0.5, the lower value wins.
  EXPECT_DOUBLE_EQ(tarnwick::cgroupCpuLimit(root_, "0::/app/worker\n"), 2);
  write("app/worker/cpu.max", "50000 100000\n");
  EXPECT_DOUBLE_EQ(tarnwick::cgroupCpuLimit(root_, "0::/app/worker\n"), 0.5);
  // A namespaced process sees its group as the root.
  write("cpu.max", "100000 100000\n");
  EXPECT_DOUBLE_EQ(tarnwick::cgroupCpuLimit(root_, "0::/\n"), 1);
}

TEST_F(CgroupFixture, V1FindsTheHierarchyWithTheCpuController) {
  // The controller field is a comma-separated list, and here the directory carries the whole list
  // as its name. The cpuset line must not be taken for cpu although it begins with the same
  // letters.
  const std::string self = "4:memory:/x\n3:cpu,cpuacct:/svc\n2:cpuset:/\n";
  write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  write("cpu,cpuacct/svc/cpu.cfs_quota_us", "100000\n");
  write("cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n");
  EXPECT_DOUBLE_EQ(tarnwick::cgroupCpuLimit(root_, self), 1);
  // The memory hierarchy's quota-like files are not read.
  write("memory/x/cpu.cfs_quota_us", "10000\n");
  // These two files would give 0.1, so a result still at 1 shows they were left out.
  write("memory/x/cpu.cfs_period_us", "100000\n");
  EXPECT_DOUBLE_EQ(tarnwick::cgroupCpuLimit(root_, self), 1);
}

TEST_F(CgroupFixture, V1MountedAsCpuAndNoLimit) {
  write("cpu/cpu.cfs_quota_us", "-1\n");
  write("cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_DOUBLE_EQ(tarnwick::cgroupCpuLimit(root_, "1:cpu:/\n2:cpuacct:/\n"), 0);
  // Only the quota is rewritten. The period of 100000 stays from above, which gives 1.5.
  write("cpu/cpu.cfs_quota_us", "150000\n");
  EXPECT_DOUBLE_EQ(tarnwick::cgroupCpuLimit(root_, "1:cpu:/\n2:cpuacct:/\n"), 1.5);
}

TEST_F(CgroupFixture, HybridTakesTheTighterLimit) {
  write("cpu.max", "300000 100000\n");
  write("cpu/cpu.cfs_quota_us", "100000\n");
  write("cpu/cpu.cfs_period_us", "100000\n");
  // The v2 file allows 3 CPUs and the v1 files allow 1, so the result is 1.
  EXPECT_DOUBLE_EQ(tarnwick::cgroupCpuLimit(root_, "1:cpu:/\n0::/\n"), 1);
}

TEST_F(CgroupFixture, MissingFilesSetNoLimit) {
  // Neither a group directory that does not exist nor an empty membership text is an error. Both
  // give 0.
  EXPECT_DOUBLE_EQ(tarnwick::cgroupCpuLimit(root_, "0::/nowhere\n1:cpu:/\n"), 0);
  EXPECT_DOUBLE_EQ(tarnwick::cgroupCpuLimit(root_, ""), 0);
}

// The value depends on the machine running the test, so only its sign can be checked.
TEST(CpuBudget, AvailableCpusIsPositive) { EXPECT_GT(tarnwick::availableCpus(), 0); }

}  // namespace
