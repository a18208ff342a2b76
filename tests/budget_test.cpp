// The memory budget: where the process's limit is found (cgroup files of
// either version, RLIMIT_DATA), the budget derived from it, and the count
// that allocations, frees and mapped memory keep.
#include "base/budget.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/memory_limit.hpp"

namespace {

namespace memory = cardtable::memory;
namespace budget = cardtable::budget;
// The 64-bit type keeps products such as 24576 * mib from overflowing 32 bits.
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

TEST(CgroupLimit, ReadsBytesAndKnowsNoLimit) {
  EXPECT_EQ(memory::parseCgroupLimit("1073741824\n"), 1073741824U);
  EXPECT_EQ(memory::parseCgroupLimit("536870912"), 536870912U);
  EXPECT_EQ(memory::parseCgroupLimit("max\n"), std::nullopt);                  // v2: none
  // The number is 2^63 - 4096, the largest page-aligned value, which v1 shows when no limit is
  // set.
  EXPECT_EQ(memory::parseCgroupLimit("9223372036854771712\n"), std::nullopt);  // v1: none
  EXPECT_EQ(memory::parseCgroupLimit(""), std::nullopt);                       // no such file
  // Trailing text rejects the whole value, so the leading 12 is not taken as a limit.
  EXPECT_EQ(memory::parseCgroupLimit("12k\n"), std::nullopt);
}

// One pair of /proc/self texts and the result expected from it. An empty folder means that no
// memory cgroup may be found, and file is then not compared.
struct CgroupCase {
  const char* name;
  std::string procSelfCgroup;
  std::string mountInfo;
  std::optional<std::string> folder;  // mount point and relative path joined
  std::string_view file;
};

// In a mountinfo line the fourth field is the part of the hierarchy that is mounted and the fifth
// is the mount point; the filesystem type and its options follow the lone dash.
constexpr const char* v2Mount = "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw\n";
constexpr const char* v1Memory =
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n";

TEST(CgroupLimit, FindsTheFolderOfTheMemoryController) {
  // The container case has /docker/abc mounted at /sys/fs/cgroup, so that prefix must be dropped
  // from /docker/abc/inner, leaving /inner below the mount point. In the root case the path "/"
  // must add nothing, not even a trailing slash. Where v1 and v2 are both mounted, the v1 line
  // naming memory wins over the 0:: line.
  const std::vector<CgroupCase> cases = {
      {"v2, as systemd runs a unit", "0::/system.slice/system-cardtable.slice/cardtable@8001.service\n", v2Mount,
       "/sys/fs/cgroup/system.slice/system-cardtable.slice/cardtable@8001.service", "memory.max"},
      {"v2, the root (a namespace's own)", "0::/\n", v2Mount, "/sys/fs/cgroup", "memory.max"},
      {"v1 beside an unused v2", "4:memory:/process_api/6d2c\n3:cpu:/\n0::/\n",
       std::string(v1Memory) + "38 32 0:35 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup/memory/process_api/6d2c", "memory.limit_in_bytes"},
      {"v1, controllers mounted together", "5:cpu,memory:/jobs/one\n",
       "40 32 0:40 / /cg rw - cgroup cgroup rw,cpu,memory\n", "/cg/jobs/one", "memory.limit_in_bytes"},
      {"a container's mount of its own part of the hierarchy", "0::/docker/abc/inner\n",
       "29 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "/sys/fs/cgroup/inner", "memory.max"},
      {"no memory controller mounted", "4:memory:/x\n", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       std::nullopt, ""},
      {"no cgroups", "", "", std::nullopt, ""},
  };
  for (const CgroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = memory::findMemoryCgroup(c.procSelfCgroup, c.mountInfo);
    ASSERT_EQ(found.has_value(), c.folder.has_value());
    // Both sides are empty here, as the assertion above has shown, so there is nothing to
    // dereference.
    if (!found) continue;
    EXPECT_EQ(found->mountPoint + found->relative, *c.folder);
    EXPECT_EQ(found->file, c.file);
  }
}

// The room is an eighth of the limit, raised to 16 MiB but capped at half the limit. For 64 MiB an
// eighth is only 8, so 16 are kept and 48 remain; for 16 MiB the cap leaves 8.
TEST(Budget, LeavesRoomBesideTheLimit) {
  EXPECT_EQ(memory::budgetFor(64 * mib), 48 * mib);        // at least 16 MiB of room
  EXPECT_EQ(memory::budgetFor(1024 * mib), 896 * mib);     // an eighth
  EXPECT_EQ(memory::budgetFor(24576 * mib), 21504 * mib);  // this machine's 24 GiB
  EXPECT_EQ(memory::budgetFor(16 * mib), 8 * mib);         // at most half
}

// In a child of its own, as the limit stays with the process.
void exitWithTheLimitFoundUnder96MiB() {
  const rlimit limit{96 * mib, 96 * mib};
  setrlimit(RLIMIT_DATA, &limit);
  const memory::Limit found = memory::processLimit();
  // The exit status is what carries the result back to the parent, so both the size and the source
  // are folded into it.
  std::exit(found.bytes == 96 * mib && found.source == "RLIMIT_DATA" ? 0 : 1);
}

TEST(Budget, TheDataLimitIsFoundWhenItIsTheSmallest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The skip returns from the test, so the child below is not started.
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under the limit";
#endif
  EXPECT_EXIT(exitWithTheLimitFoundUnder96MiB(), ::testing::ExitedWithCode(0), "");
}

// The count follows what the process allocates and frees, through any form
// of operator new, and what it maps past the allocator.
TEST(Budget, CountsAllocationsFreesAndMappedMemory) {
  // Checks are relative to this count, since the process already holds memory. The 1 MiB of slack
  // after each release tolerates small allocations, yet is less than any block used here, so a
  // missed free still shows.
  const std::uint64_t before = budget::used();
  auto block = std::make_unique<char[]>(8 * mib);
  EXPECT_GE(budget::used(), before + 8 * mib);
  block.reset();
  EXPECT_LT(budget::used(), before + mib);

  auto* aligned = new (std::align_val_t{4096}) char[4 * mib];
  EXPECT_GE(budget::used(), before + 4 * mib);
  // Memory from the aligned form must go back through the aligned form; char needs no destructor,
  // so calling the operator directly is enough.
  operator delete[](aligned, std::align_val_t{4096});
  EXPECT_LT(budget::used(), before + mib);

  // No memory is mapped here: the count moves by the call alone, and the discharge must name the
  // same size.
  budget::charge(2 * mib);
  EXPECT_GE(budget::used(), before + 2 * mib);
  budget::discharge(2 * mib);
  EXPECT_LT(budget::used(), before + mib);
}

TEST(Budget, AdmitsUpToTheBudgetAndEverythingWithoutOne) {
  EXPECT_TRUE(budget::admits(std::uint64_t{1} << 50)) << "no budget set: everything is admitted";
  const std::uint64_t held = budget::used();
  // Measured from what is held now, this leaves 32 MiB free: 16 fit and 64 do not.
  budget::set(held + 32 * mib, held);
  EXPECT_TRUE(budget::admits(16 * mib));
  EXPECT_FALSE(budget::admits(64 * mib));
  EXPECT_FALSE(budget::nearlyFull());
  {
    // Taking 31.5 of the 32 MiB leaves about half a MiB, too little for 2 more.
    auto block = std::make_unique<char[]>(31 * mib + mib / 2);
    EXPECT_FALSE(budget::admits(2 * mib));
    EXPECT_TRUE(budget::nearlyFull());
  }
  // The block was freed at the end of its scope, so the room is back without setting the budget
  // again.
  EXPECT_TRUE(budget::admits(16 * mib));
  // The budget is shared by the whole process and would otherwise outlast this test.
  budget::set(0, 0);
}

}  // namespace
