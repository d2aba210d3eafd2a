// Test support: a CPU quota as a (quota, period) pair, which GoogleTest
// compares and prints; CpuQuota has no comparison of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "cgroup_text.hpp"

using QuotaPair = std::pair<std::uint64_t, std::uint64_t>;

inline std::optional<QuotaPair> as_pair(std::optional<CpuQuota> quota) {
  if (!quota) return std::nullopt;
  return QuotaPair{quota->quota, quota->period};
}
