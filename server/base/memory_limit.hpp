// The memory the process may use, as the system tells it, and the budget
// the server derives from it.
//
// The limit is the smallest of: the memory limit of the process's cgroup
// and of every cgroup above it (cgroup v2 memory.max, v1
// memory.limit_in_bytes; systemd's MemoryMax= sets it), RLIMIT_DATA when it
// is set (systemd's LimitDATA=, `prlimit --data`), and physical memory. The budget leaves
// room beside it for what the process does not count: the kernel's socket
// buffers, which a cgroup limit charges too, and the allocator's and the
// threads' own memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cardtable::memory {

struct Limit {
  std::uint64_t bytes = 0;
  // "cgroup", "RLIMIT_DATA" or "physical memory".
  std::string_view source;
};

// The limit of the calling process.
Limit processLimit();

// The process's resident memory now, by the system's count.
std::uint64_t residentBytes();

// The budget for a limit of `limit` bytes: an eighth of it, and at least
// 16 MiB but at most half of it, is left as room.
std::uint64_t budgetFor(std::uint64_t limit);

// The pieces of processLimit(), fed the text of the files it reads.

// A cgroup limit file's value: a number of bytes, or nothing for "max" and
// for the figures that stand for no limit (cgroup v1 writes the largest
// page count it has, about 2^63).
std::optional<std::uint64_t> parseCgroupLimit(std::string_view text);

// Where the memory limits of the process's cgroup are, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo: the cgroup's folder, whose
// limit file is `file` ("memory.max" for v2, "memory.limit_in_bytes" for
// v1). The folders above it up to the mount point hold limits too.
struct CgroupFolder {
  std::string mountPoint;  // the folder the hierarchy is mounted on
  std::string relative;    // the cgroup's path below it, "" or starting with "/"
  std::string_view file;
};
std::optional<CgroupFolder> findMemoryCgroup(std::string_view procSelfCgroup, std::string_view mountInfo);

}  // namespace cardtable::memory
