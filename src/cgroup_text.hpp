// The text of the control-group files that locate and hold the process's
// CPU quota: the quota files' values, the lines of /proc/self/cgroup and of
// /proc/self/mountinfo, and the finders that take the group's path and its
// directory from them. Pure functions over text, so that odd files can be
// tested and fuzzed line by line.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fixed_text.hpp"

// A path on the file system, or a part of one. PATH_MAX bytes hold any path
// the system opens (the limit counts a terminating zero that a text does not
// hold); a longer text is no path.
using PathText = FixedText<PATH_MAX>;

struct CpuQuota {
  std::uint64_t quota;   // microseconds per period, > 0
  std::uint64_t period;  // microseconds, > 0
};

// An unsigned decimal with an optional leading "+" and nothing else.
std::optional<std::uint64_t> parse_quota_value(std::string_view text);

// The quota in a cgroup v2 cpu.max ("max 100000", "150000 100000").
std::optional<CpuQuota> quota_from_cpu_max(std::string_view text);

// The quota in cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us. Each value
// may have white space around it: space, tab, line feed, carriage return,
// vertical tab and form feed, the characters C's isspace counts.
std::optional<CpuQuota> quota_from_cfs(std::string_view quota_text,
                                       std::string_view period_text);

// Whether a cgroup v1 cpu.cfs_quota_us sets a limit, the one case in which
// its period matters.
bool cfs_quota_sets_a_limit(std::string_view quota_text);

// One line of /proc/self/cgroup: "hierarchy-id:controllers:path".
struct CgroupLine {
  std::string_view hierarchy_id;
  std::string_view controllers;
  std::string_view path;
};
std::optional<CgroupLine> parse_cgroup_line(std::string_view line);

// Whether a comma-separated list names `name` exactly.
bool lists_item(std::string_view list, std::string_view name);

// The fields of a /proc/self/mountinfo line the lookup needs, still escaped.
struct MountInfoLine {
  std::string_view root;
  std::string_view mount_point;
  std::string_view fs_type;
  std::string_view super_options;
};
std::optional<MountInfoLine> parse_mountinfo_line(std::string_view line);

// Decodes the octal escapes ("\040" for a space) of a mountinfo path field;
// nothing when the result is too long for a path.
std::optional<PathText> unescape_mount_field(std::string_view field);

// The part of `path` below `root`, compared on whole components: "" for the
// root itself, "/x/y" below it, empty when `path` lies outside `root`. A
// root above a cgroup namespace ("/../..") holds the paths that climb as far
// ("/../../x"); a part below that climbs out again ("/x/../y") is outside.
std::optional<std::string_view> path_below_root(std::string_view root,
                                                std::string_view path);

enum class CgroupVersion : std::uint8_t { V1, V2 };

// The hierarchy that holds the process's CPU controller, and its group path.
struct CpuGroup {
  CgroupVersion version;
  PathText path;
};

// Fed the lines of /proc/self/cgroup: a v1 line listing `cpu` wins over the
// v2 "0::" line. A line whose path is too long for a path is skipped.
class CpuGroupFinder {
 public:
  void add_line(std::string_view line);
  std::optional<CpuGroup> result() const;

 private:
  // Plain members and flags rather than optionals: GCC clears the whole
  // storage of an optional of a large buffer when it builds one.
  PathText v1_path_;
  PathText v2_path_;
  bool found_v1_ = false;
  bool found_v2_ = false;
};

// Fed the lines of /proc/self/mountinfo: the group's directory in the mount
// of its hierarchy that is visible, i.e. the last one listed at its mount
// point, whose root holds the group path. A mount whose paths are too long
// for a path is skipped.
class GroupDirectoryFinder {
 public:
  explicit GroupDirectoryFinder(const CpuGroup& group) : group_(group) {}
  void add_line(std::string_view line);
  // The directory found so far; valid while the finder lives.
  std::optional<std::string_view> result() const;

 private:
  const CpuGroup& group_;
  bool found_ = false;
  PathText directory_;  // the candidate: its unescaped mount point, then
                        // the group's path below the mount's root
  std::size_t mount_point_size_ = 0;
  PathText scratch_;       // the mount point, when it holds escapes
  PathText root_scratch_;  // the root, when it holds escapes
};
