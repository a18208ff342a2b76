// The process's memory limit from its cgroups, RLIMIT_DATA or physical
// memory, and the budget derived from it.
#include "base/memory_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace cardtable::memory {

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
// Figures at or above this stand for no limit: cgroup v1 reports its
// largest page count in bytes (2^63 less a page) when none is set.
constexpr std::uint64_t unlimited = std::uint64_t{1} << 62;

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool listHas(std::string_view list, std::string_view item) {
  for (const std::string_view entry : split(list, ','))
    if (entry == item) return true;
  return false;
}

// The mount of the hierarchy that a line of /proc/self/mountinfo holds:
// its root within the hierarchy and its mount point, when its file system
// is `type` (and, for cgroup v1, its options name `controller`).
struct Mount {
  std::string_view root;
  std::string_view point;
};
std::optional<Mount> cgroupMount(std::string_view line, std::string_view type, std::string_view controller) {
  const std::vector<std::string_view> fields = split(line, ' ');
  // ID, parent, device, root, mount point, options, optional fields, "-",
  // file system type, source, super options.
  const auto dash = std::find(fields.begin(), fields.end(), "-");
  if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) return std::nullopt;
  if (dash[1] != type) return std::nullopt;
  if (!controller.empty() && !listHas(dash[3], controller)) return std::nullopt;
  return Mount{fields[3], fields[4]};
}

// The cgroup's path below the mount's root.
std::string relativeTo(std::string_view root, std::string_view path) {
  if (root == "/") return path == "/" ? std::string() : std::string(path);
  if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/'))
    return std::string(path.substr(root.size()));
  return {};  // a path outside the mount (another namespace's): the mount point itself
}

std::optional<CgroupFolder> findIn(std::string_view mountInfo, std::string_view type, std::string_view controller,
                                   std::string_view path, std::string_view file) {
  for (const std::string_view line : split(mountInfo, '\n')) {
    const auto mount = cgroupMount(line, type, controller);
    if (mount) return CgroupFolder{std::string(mount->point), relativeTo(mount->root, path), file};
  }
  return std::nullopt;
}

// The smallest limit of the cgroup and the cgroups above it.
std::optional<std::uint64_t> cgroupLimit() {
  const auto folder = findMemoryCgroup(readFile("/proc/self/cgroup"), readFile("/proc/self/mountinfo"));
  if (!folder) return std::nullopt;
  std::optional<std::uint64_t> smallest;
  std::string relative = folder->relative;
  for (;;) {
    const auto limit = parseCgroupLimit(readFile(folder->mountPoint + relative + "/" + std::string(folder->file)));
    if (limit && (!smallest || *limit < *smallest)) smallest = limit;
    if (relative.empty()) return smallest;
    relative.resize(relative.rfind('/'));
  }
}

std::optional<std::uint64_t> dataLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return limit.rlim_cur;
}

std::uint64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

std::optional<std::uint64_t> parseCgroupLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value >= unlimited)
    return std::nullopt;
  return value;
}

std::optional<CgroupFolder> findMemoryCgroup(std::string_view procSelfCgroup, std::string_view mountInfo) {
  // A memory controller of cgroup v1 governs the process's memory when it
  // has one; otherwise the unified (v2) hierarchy does.
  std::optional<std::string_view> unifiedPath;
  for (const std::string_view line : split(procSelfCgroup, '\n')) {
    const std::vector<std::string_view> fields = split(line, ':');
    if (fields.size() < 3) continue;
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty()) {
      unifiedPath = path;
    } else if (listHas(fields[1], "memory")) {
      return findIn(mountInfo, "cgroup", "memory", path, "memory.limit_in_bytes");
    }
  }
  if (!unifiedPath) return std::nullopt;
  return findIn(mountInfo, "cgroup2", "", *unifiedPath, "memory.max");
}

Limit processLimit() {
  // Whichever is smallest holds: a cgroup may allow more than the machine
  // has, and RLIMIT_DATA less than the cgroup.
  Limit limit{physicalMemory(), "physical memory"};
  if (const auto cgroup = cgroupLimit(); cgroup && *cgroup < limit.bytes) limit = {*cgroup, "cgroup"};
  if (const auto data = dataLimit(); data && *data < limit.bytes) limit = {*data, "RLIMIT_DATA"};
  return limit;
}

std::uint64_t residentBytes() {
  // statm: the sizes in pages of the whole mapping and of what is resident.
  std::istringstream statm(readFile("/proc/self/statm"));
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::uint64_t budgetFor(std::uint64_t limit) {
  const std::uint64_t room = std::min(std::max(limit / 8, 16 * mib), limit / 2);
  return limit - room;
}

}  // namespace cardtable::memory
