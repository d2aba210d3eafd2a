#include "cpu_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "line_reader.hpp"

// ---------------------------------------------------------------------------
// The quota lookup

namespace {

// Pieces of a path joined in a fixed buffer; null when they do not fit.
class JoinedPath {
 public:
  JoinedPath(std::initializer_list<std::string_view> pieces) {
    for (std::string_view piece : pieces) {
      if (piece.size() >= sizeof bytes_ - length_) {
        fits_ = false;
        return;
      }
      std::memcpy(bytes_ + length_, piece.data(), piece.size());
      length_ += piece.size();
    }
    bytes_[length_] = '\0';
  }
  const char* c_str() const { return fits_ ? bytes_ : nullptr; }

 private:
  char bytes_[4096];
  std::size_t length_ = 0;
  bool fits_ = true;
};

// The three steps of the lookup, each in a function of its own so that
// their buffers (a few pages each) take the same stack pages in turn.
// Inlined into one frame they would all be touched, and all count towards
// the process's resident memory.

[[gnu::noinline]] std::optional<CpuGroup> read_cpu_group(
    std::string_view root_dir) {
  CpuGroupFinder groups;
  if (!for_each_line(JoinedPath{root_dir, "/proc/self/cgroup"}.c_str(),
                     [&](std::string_view line) { groups.add_line(line); })) {
    return std::nullopt;
  }
  return groups.result();
}

// Fills `directory`; false when there is none.
[[gnu::noinline]] bool read_group_directory(std::string_view root_dir,
                                            const CpuGroup& group,
                                            PathText& directory) {
  GroupDirectoryFinder directories(group);
  if (!for_each_line(
          JoinedPath{root_dir, "/proc/self/mountinfo"}.c_str(),
          [&](std::string_view line) { directories.add_line(line); })) {
    return false;
  }
  std::optional<std::string_view> found = directories.result();
  return found && directory.assign(*found);
}

[[gnu::noinline]] std::optional<CpuQuota> read_group_quota(
    std::string_view root_dir, CgroupVersion version,
    std::string_view directory) {
  if (version == CgroupVersion::V2) {
    std::optional<SmallFile> cpu_max =
        read_small_file(JoinedPath{root_dir, directory, "/cpu.max"}.c_str());
    if (!cpu_max) return std::nullopt;
    return quota_from_cpu_max(cpu_max->view());
  }
  std::optional<SmallFile> quota = read_small_file(
      JoinedPath{root_dir, directory, "/cpu.cfs_quota_us"}.c_str());
  if (!quota) return std::nullopt;
  // An unlimited, zero or malformed quota needs no period.
  if (!cfs_quota_sets_a_limit(quota->view())) return std::nullopt;
  std::optional<SmallFile> period = read_small_file(
      JoinedPath{root_dir, directory, "/cpu.cfs_period_us"}.c_str());
  if (!period) return std::nullopt;
  return quota_from_cfs(quota->view(), period->view());
}

}  // namespace

std::uint64_t cpus_under_quota(std::uint64_t base,
                               std::optional<CpuQuota> quota) {
  if (!quota) return base;
  // A partial CPU still needs a whole one to run on, so round up. Divide
  // first: quota + period - 1 could overflow.
  std::uint64_t cpus = quota->quota / quota->period +
                       (quota->quota % quota->period != 0 ? 1 : 0);
  return std::min(cpus, base);
}

std::optional<CpuQuota> cgroup_cpu_quota(std::string_view root_dir) {
  std::optional<CpuGroup> group = read_cpu_group(root_dir);
  if (!group) return std::nullopt;
  PathText directory;
  if (!read_group_directory(root_dir, *group, directory)) return std::nullopt;
  // Only the group's own limit counts, not its ancestors'.
  return read_group_quota(root_dir, group->version, directory);
}

// ---------------------------------------------------------------------------
// The system query

namespace {

// CPU_COUNT, counted here rather than by a call into the C library (and
// without std::popcount, which without -mpopcnt calls into libgcc). The
// words are read as glibc's own CPU_ macros read them; CPU_ISSET over all
// 1024 bits would cost a hundred times more.
std::uint64_t count_cpus(const cpu_set_t& mask) {
  std::uint64_t count = 0;
  for (__cpu_mask word : mask.__bits) {
    for (; word != 0; word &= word - 1) ++count;
  }
  return count;
}

}  // namespace

std::uint64_t logical_cpu_count() {
  std::uint64_t base = 1;
  cpu_set_t mask;  // 1024 bits
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    base = count_cpus(mask);
  } else {
    // Unlike the mask, the online count has no upper bound.
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 1) base = static_cast<std::uint64_t>(online);
  }
  return cpus_under_quota(std::max<std::uint64_t>(base, 1),
                          cgroup_cpu_quota(""));
}
