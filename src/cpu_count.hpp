// The number of logical CPUs available to the process: its affinity mask (or
// the online count when that query fails), lowered by its control group's CPU
// quota. The lookup works over a root directory so it can be tested on
// fixture trees; the system calls stay in logical_cpu_count.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cgroup_text.hpp"

// ceil(quota / period), capped at `base`.
std::uint64_t cpus_under_quota(std::uint64_t base,
                               std::optional<CpuQuota> quota);

// The process's CPU quota, reading every path under `root_dir` ("" for the
// real system): /proc/self/cgroup, /proc/self/mountinfo, then the group's own
// quota files. Each file is opened once; any missing, unreadable or
// malformed file means no quota.
std::optional<CpuQuota> cgroup_cpu_quota(std::string_view root_dir);

// The count the gate compares, at least 1. Queries the system.
std::uint64_t logical_cpu_count();
