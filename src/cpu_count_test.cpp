// Tests of the CPU-count module: the quota parsers, the lookup of the
// process's group through /proc/self/cgroup and /proc/self/mountinfo, and the
// whole lookup over fixture trees modelled on real hosts and containers.
#include "cpu_count.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seccomp_filter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// CpuQuota has no comparison of its own; tests compare (quota, period).
using QuotaPair = std::pair<std::uint64_t, std::uint64_t>;

std::optional<QuotaPair> as_pair(std::optional<CpuQuota> quota) {
  if (!quota) return std::nullopt;
  return QuotaPair{quota->quota, quota->period};
}

const std::string kDataDir = RACE_START_DATA_DIR;

// ---------------------------------------------------------------------------
// Quota values and files

TEST(ParseQuotaValue, AcceptsOnlyPlainUnsignedDecimals) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"digits", "5", 5},
      {"leading plus", "+5", 5},
      {"zero", "0", 0},
      {"largest value", "18446744073709551615", kMax},
      {"largest value with plus", "+18446744073709551615", kMax},
      {"one past the largest", "18446744073709551616", std::nullopt},
      {"far too many digits", "99999999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"plus alone", "+", std::nullopt},
      {"two plus signs", "++5", std::nullopt},
      {"minus one", "-1", std::nullopt},
      {"minus zero", "-0", std::nullopt},
      {"max", "max", std::nullopt},
      {"leading space", " 5", std::nullopt},
      {"trailing space", "5 ", std::nullopt},
      {"trailing newline", "5\n", std::nullopt},
      {"trailing plus", "5+", std::nullopt},
      {"hexadecimal", "0x10", std::nullopt},
      {"exponent", "1e3", std::nullopt},
      {"embedded NUL", "5\0"sv, std::nullopt},
      // Only the view's bytes count, not what follows them in memory.
      {"view shorter than its buffer", std::string_view("123456", 3), 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_quota_value(c.text), c.expected);
  }
}

TEST(QuotaFromCpuMax, ReadsQuotaAndPeriodFromTheFirstLine) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<QuotaPair> expected;
  };
  const std::vector<Case> cases = {
      {"quota and period", "150000 100000\n", QuotaPair{150000, 100000}},
      {"no line end", "150000 100000", QuotaPair{150000, 100000}},
      {"small values", "50 100\n", QuotaPair{50, 100}},
      {"plus signs", "+150000 +100000\n", QuotaPair{150000, 100000}},
      {"only the first line counts", "150000 100000\nmax 100000\n",
       QuotaPair{150000, 100000}},
      {"largest quota", "18446744073709551615 1\n", QuotaPair{kMax, 1}},
      {"unlimited", "max 100000\n", std::nullopt},
      {"unlimited without line end", "max 100000", std::nullopt},
      {"quota of zero", "0 100000\n", std::nullopt},
      {"period of zero", "150000 0\n", std::nullopt},
      {"negative quota", "-1 100000\n", std::nullopt},
      {"no period", "150000\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"empty first line", "\n150000 100000\n", std::nullopt},
      {"fraction", "1.5 1\n", std::nullopt},
      {"quota overflows", "18446744073709551616 100000\n", std::nullopt},
      {"NUL inside the period", "150000 100000\0junk\n"sv, std::nullopt},
      {"space before the quota", " 150000 100000\n", QuotaPair{150000, 100000}},
      {"two spaces between the fields", "150000  100000\n",
       QuotaPair{150000, 100000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_pair(quota_from_cpu_max(c.text)), c.expected);
  }
}

TEST(QuotaFromCfs, TrimsBothFilesAndRejectsUnlimitedOrZero) {
  struct Case {
    const char* name;
    std::string_view quota;
    std::string_view period;
    std::optional<QuotaPair> expected;
  };
  const std::vector<Case> cases = {
      {"file contents", "50000\n", "100000\n", QuotaPair{50000, 100000}},
      {"surrounding white space", " \t50000 \n", "\n100000\t",
       QuotaPair{50000, 100000}},
      {"no line ends", "50000", "100000", QuotaPair{50000, 100000}},
      {"plus signs", "+50000\n", "+100000\n", QuotaPair{50000, 100000}},
      {"unlimited", "-1\n", "100000\n", std::nullopt},
      {"max", "max\n", "100000\n", std::nullopt},
      {"quota of zero", "0\n", "100000\n", std::nullopt},
      {"period of zero", "50000\n", "0\n", std::nullopt},
      {"empty quota", "", "100000\n", std::nullopt},
      {"empty period", "50000\n", "", std::nullopt},
      {"white space only", " \n", "100000\n", std::nullopt},
      {"space inside the quota", "50 000\n", "100000\n", std::nullopt},
      {"text after the period", "50000\n", "100000\nx", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_pair(quota_from_cfs(c.quota, c.period)), c.expected);
  }
}

TEST(CpusUnderQuota, RoundsUpAndCapsAtTheBaseCount) {
  struct Case {
    const char* name;
    std::uint64_t base;
    std::optional<CpuQuota> quota;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"one and a half CPUs", 8, CpuQuota{150000, 100000}, 2},
      {"half a CPU", 8, CpuQuota{50, 100}, 1},
      {"no quota", 8, std::nullopt, 8},
      {"exactly one CPU", 8, CpuQuota{100000, 100000}, 1},
      {"just over one CPU", 8, CpuQuota{100001, 100000}, 2},
      {"exactly the base", 8, CpuQuota{800000, 100000}, 8},
      {"above the base", 8, CpuQuota{1000000, 100000}, 8},
      {"smallest quota", 8, CpuQuota{1, kMax}, 1},
      {"huge quota", 1024, CpuQuota{kMax, 1}, 1024},
      {"huge quota, huge base", kMax, CpuQuota{kMax, 1}, kMax},
      {"quota equal to a huge period", 8, CpuQuota{kMax, kMax}, 1},
      {"quota just under a huge period", 8, CpuQuota{kMax - 1, kMax}, 1},
      {"huge quota over two", kMax, CpuQuota{kMax, 2}, std::uint64_t{1} << 63},
      {"huge quota just over a period", kMax, CpuQuota{kMax, kMax - 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpus_under_quota(c.base, c.quota), c.expected);
  }
}

// ---------------------------------------------------------------------------
// /proc/self/cgroup

TEST(ParseCgroupLine, SplitsOnTheFirstTwoColonsOnly) {
  struct Case {
    const char* name;
    std::string_view line;
    std::optional<std::vector<std::string_view>> expected;  // id, list, path
  };
  using Fields = std::vector<std::string_view>;
  const std::vector<Case> cases = {
      {"unified root", "0::/", Fields{"0", "", "/"}},
      {"unified group", "0::/user.slice/user-1000.slice/session-3.scope",
       Fields{"0", "", "/user.slice/user-1000.slice/session-3.scope"}},
      {"controller list", "5:cpu,cpuacct:/user.slice",
       Fields{"5", "cpu,cpuacct", "/user.slice"}},
      {"named hierarchy", "1:name=systemd:/init.scope",
       Fields{"1", "name=systemd", "/init.scope"}},
      {"colons in the path", "1:name=systemd:/a:b:c",
       Fields{"1", "name=systemd", "/a:b:c"}},
      {"double colon in the path", "0::/x::y", Fields{"0", "", "/x::y"}},
      {"empty", "", std::nullopt},
      {"no colon", "cpu", std::nullopt},
      {"one colon", "0:/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CgroupLine> got = parse_cgroup_line(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ((Fields{got->hierarchy_id, got->controllers, got->path}),
              *c.expected);
  }
}

TEST(ListsItem, MatchesWholeItemsOnly) {
  struct Case {
    const char* name;
    std::string_view list;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"sole item", "cpu", true},
      {"first item", "cpu,cpuacct", true},
      {"middle item", "net_cls,cpu,cpuacct", true},
      {"last item", "cpuacct,cpu", true},
      {"in super options", "rw,seclabel,cpuacct,cpu", true},
      {"cpuacct is not cpu", "cpuacct", false},
      {"cpuset is not cpu", "cpuset", false},
      {"only longer names", "rw,cpuacct,cpuset", false},
      {"name with a prefix", "xcpu", false},
      {"empty list", "", false},
      {"same length, another first letter", "rw,gpu", false},
      {"named hierarchy", "name=cpu", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lists_item(c.list, "cpu"), c.expected);
  }
}

// A path one byte longer than any path the lookup can open.
std::string overlong_path() {
  std::string path(PathText::CAPACITY + 1, 'x');
  path.front() = '/';
  return path;
}
const std::string kOverlongPath = overlong_path();

TEST(CpuGroupFinder, PrefersAV1CpuLineOverTheUnifiedLine) {
  const std::string overlong_v1 = "4:cpu:" + kOverlongPath;
  std::string path_4096(4096, 'x');
  path_4096.front() = '/';
  std::string unified_4096 = "0::";
  unified_4096 += path_4096;
  const std::string unified_4097 = unified_4096 + "x";
  struct Case {
    const char* name;
    std::vector<std::string_view> lines;
    std::optional<std::pair<CgroupVersion, std::string>> expected;
  };
  using Group = std::pair<CgroupVersion, std::string>;
  const std::vector<Case> cases = {
      {"unified only",
       {"0::/user.slice"},
       Group{CgroupVersion::V2, "/user.slice"}},
      {"v1 cpu after unified",
       {"0::/a", "5:cpu,cpuacct:/b"},
       Group{CgroupVersion::V1, "/b"}},
      {"v1 cpu before unified",
       {"5:cpu,cpuacct:/b", "0::/a"},
       Group{CgroupVersion::V1, "/b"}},
      {"cpu on its own",
       {"2:cpuacct:/x", "1:cpu:/", "0::/y"},
       Group{CgroupVersion::V1, "/"}},
      {"cpuacct and cpuset are not cpu",
       {"3:cpuset:/a", "2:cpuacct:/a", "0::/b"},
       Group{CgroupVersion::V2, "/b"}},
      {"colon in the group path",
       {"0::/a:b"},
       Group{CgroupVersion::V2, "/a:b"}},
      {"bad line skipped",
       {"garbage", "0::/b"},
       Group{CgroupVersion::V2, "/b"}},
      {"overlong path skipped for a later line",
       {overlong_v1, "1:cpu:/b", "0::/c"},
       Group{CgroupVersion::V1, "/b"}},
      {"overlong path alone", {overlong_v1}, std::nullopt},
      {"path of 4096 bytes, a path's capacity",
       {unified_4096},
       Group{CgroupVersion::V2, path_4096}},
      {"path of 4097 bytes", {unified_4097}, std::nullopt},
      {"neither", {"2:cpuacct:/a", "1:name=systemd:/a"}, std::nullopt},
      {"an empty list under another id is not the unified line",
       {"1::/a"},
       std::nullopt},
      {"the first unified line counts",
       {"0::/a", "0::/b"},
       Group{CgroupVersion::V2, "/a"}},
      {"empty file", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuGroupFinder finder;
    for (std::string_view line : c.lines) finder.add_line(line);
    const std::optional<CpuGroup> got = finder.result();
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->version, c.expected->first);
    EXPECT_EQ(got->path, c.expected->second);
  }
}

// ---------------------------------------------------------------------------
// /proc/self/mountinfo

TEST(ParseMountinfoLine, FindsFieldsAroundOptionalOnes) {
  struct Case {
    const char* name;
    std::string_view line;
    // root, mount point, fs type, super options
    std::optional<std::vector<std::string_view>> expected;
  };
  using Fields = std::vector<std::string_view>;
  const std::vector<Case> cases = {
      {"no optional field",
       "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw",
       Fields{"/", "/sys/fs/cgroup/unified", "cgroup2", "rw"}},
      {"one optional field",
       "41 33 0:36 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,relatime shared:18 "
       "- cgroup cgroup rw,cpu,cpuacct",
       Fields{"/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct"}},
      {"three optional fields",
       "1455 1454 0:27 /kubepods.slice/a.scope /sys/fs/cgroup ro,nosuid "
       "shared:5 master:1 propagate_from:2 - cgroup2 cgroup rw,nsdelegate",
       Fields{"/kubepods.slice/a.scope", "/sys/fs/cgroup", "cgroup2",
              "rw,nsdelegate"}},
      {"escapes kept", "45 32 0:40 /a\\040b /mnt/c\\040d rw - cgroup2 none rw",
       Fields{"/a\\040b", "/mnt/c\\040d", "cgroup2", "rw"}},
      {"no separator",
       "41 31 0:38 / /sys/fs/cgroup rw,relatime cgroup2 cgroup2 rw",
       std::nullopt},
      {"too few fields before the separator",
       "41 31 0:38 / - cgroup2 cgroup2 rw", std::nullopt},
      {"no mount options field",
       "41 31 0:38 / /sys/fs/cgroup - cgroup2 cgroup2 rw", std::nullopt},
      {"empty fs type", "41 31 0:38 / /sys/fs/cgroup rw -  cgroup2 rw",
       std::nullopt},
      {"too few fields after the separator",
       "41 31 0:38 / /sys/fs/cgroup rw - cgroup2", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<MountInfoLine> got = parse_mountinfo_line(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(
        (Fields{got->root, got->mount_point, got->fs_type, got->super_options}),
        *c.expected);
  }
}

TEST(UnescapeMountField, DecodesThreeDigitOctalEscapes) {
  struct Case {
    const char* name;
    std::string_view field;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", "/sys/fs/cgroup", "/sys/fs/cgroup"},
      {"space", "/mnt/my\\040dir", "/mnt/my dir"},
      {"two spaces", "/a\\040\\040b", "/a  b"},
      {"tab", "/a\\011b", "/a\tb"},
      {"newline", "/a\\012b", "/a\nb"},
      {"backslash", "/a\\134b", "/a\\b"},
      {"decoded backslash not decoded again", "/a\\134040", "/a\\040"},
      {"short escape at the end", "/a\\04", "/a\\04"},
      {"lone backslash at the end", "/a\\", "/a\\"},
      {"not octal digits", "/a\\x41", "/a\\x41"},
      {"digit eight", "/a\\089", "/a\\089"},
      {"digit eight in the middle", "/a\\080", "/a\\080"},
      {"digit seven", "/a\\047b", "/a'b"},
      {"highest byte", "/a\\377", "/a\xff"},
      {"past a byte", "/a\\400", "/a\\400"},
      {"punctuation after the backslash", "/a\\-12", "/a\\-12"},
      {"digits without a backslash", "/user-1000.slice/0123",
       "/user-1000.slice/0123"},
      // The field ends where its view ends, whatever follows in memory.
      {"escape cut short by the end of the view",
       std::string_view("/a\\0401", 5), "/a\\04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unescape_mount_field(c.field), c.expected);
  }
}

TEST(UnescapeMountField, RefusesAResultTooLongForAPath) {
  const std::string longest(PathText::CAPACITY, 'x');
  EXPECT_EQ(unescape_mount_field(longest), longest);
  EXPECT_EQ(unescape_mount_field(longest + "x"), std::nullopt);
  // What counts is the length decoded: an escape takes one byte.
  std::string escaped = longest;
  escaped.replace(0, 1, "\\040");
  std::string decoded = longest;
  decoded.front() = ' ';
  EXPECT_EQ(unescape_mount_field(escaped), decoded);
  EXPECT_EQ(unescape_mount_field(escaped + "x"), std::nullopt);
}

TEST(PathBelowRoot, ComparesWholeComponents) {
  struct Case {
    const char* name;
    std::string_view root;
    std::string_view path;
    std::optional<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"root of the hierarchy", "/", "/", ""},
      {"below the hierarchy root", "/", "/user.slice", "/user.slice"},
      {"equal to a sub-tree root", "/docker/abc", "/docker/abc", ""},
      {"below a sub-tree root", "/docker/abc", "/docker/abc/app", "/app"},
      {"deep below", "/docker/abc", "/docker/abc/app/worker", "/app/worker"},
      {"string prefix only", "/fo", "/foo/bar", std::nullopt},
      {"longer sibling", "/docker/abc", "/docker/abcd", std::nullopt},
      {"above the root", "/foo/bar", "/foo", std::nullopt},
      {"elsewhere", "/docker/abc", "/system.slice", std::nullopt},
      {"root with trailing slash", "/docker/abc/", "/docker/abc/app", "/app"},
      {"trailing slash, longer sibling", "/docker/abc/", "/docker/abcd",
       std::nullopt},
      {"namespace root outside", "/..", "/", std::nullopt},
      {"namespace root outside, group below", "/..", "/user.slice",
       std::nullopt},
      {"namespace root further out", "/../..", "/", std::nullopt},
      {"group above a namespace", "/", "/../sibling", std::nullopt},
      {"parent step inside the path", "/docker/abc", "/docker/abc/../def",
       std::nullopt},
      {"dots that are a name", "/", "/a..b/..c", "/a..b/..c"},
      {"same length, another first letter", "/docker/abc", "/docker/xbc/app",
       std::nullopt},
      {"shares a component, then differs", "/docker/abc", "/docker/abd/app",
       std::nullopt},
      {"root of slashes", "//", "/user.slice", "/user.slice"},
      {"relative path", "/", "user.slice", std::nullopt},
      {"relative root", "docker", "/docker/app", std::nullopt},
      {"empty path", "/", "", std::nullopt},
      {"empty root", "", "/", std::nullopt},
      // Above the namespace's root, the group and the mount's root climb
      // alike: the root's ".." steps must begin the group's path.
      {"group above a namespace, root as far up", "/../../../..",
       "/../../../../init.scope", "/init.scope"},
      {"group equal to a root above a namespace", "/../../../..",
       "/../../../..", ""},
      {"climbs above the hierarchy root", "/", "/..", std::nullopt},
      {"climbs less than the root", "/../..", "/../x", std::nullopt},
      {"climbs back out after the root", "/../..", "/../../x/../y",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_below_root(c.root, c.path), c.expected);
  }
}

TEST(GroupDirectoryFinder, UsesTheVisibleMountOfTheRightHierarchy) {
  struct Case {
    const char* name;
    CpuGroup group;
    std::vector<std::string_view> lines;
    std::optional<std::string> expected;
  };
  const CpuGroup v1{CgroupVersion::V1, "/user.slice"};
  const CpuGroup v2{CgroupVersion::V2, "/user.slice"};
  constexpr std::string_view kTmpfs =
      "24 18 0:20 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755";
  constexpr std::string_view kCpuV1 =
      "29 24 0:25 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:13 - cgroup "
      "cgroup rw,cpuacct,cpu";
  constexpr std::string_view kUnified =
      "32 22 0:26 / /sys/fs/cgroup rw,relatime shared:9 - cgroup2 cgroup2 rw";
  // The mount's root as a process above its cgroup namespace's root sees it.
  constexpr std::string_view kUnifiedAboveNamespace =
      "29 22 0:26 /../../../.. /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime "
      "shared:4 - cgroup2 cgroup2 rw";
  const std::string overlong_point =
      "33 22 0:27 / " + kOverlongPath + " rw - tmpfs tmpfs rw";
  // A root file system on LVM: its source holds a '-' near the line's end.
  constexpr std::string_view kLvmRoot =
      "60 1 253:0 / / rw,relatime shared:1 - xfs /dev/mapper/vg-root rw";
  const std::string longest_point_path =
      "/sys/fs/cgroup/" + std::string(PathText::CAPACITY - 15, 'y');
  const std::string longest_point =
      "33 22 0:27 / " + longest_point_path + " rw - cgroup2 cgroup2 rw";
  const std::string overlong_root = "33 22 0:27 /" +
                                    std::string(PathText::CAPACITY, '/') +
                                    " /sys/fs/cgroup rw - cgroup2 cgroup2 rw";
  const std::string overlong_escaped_point =
      "33 22 0:27 / /sys/fs/cgroup/\\040" +
      std::string(PathText::CAPACITY - 15, 'y') + " rw - cgroup2 cgroup2 rw";
  const std::string overlong_directory =
      "33 22 0:27 / /sys/fs/cgroup/" +
      std::string(PathText::CAPACITY - 20, 'y') + " rw - cgroup2 cgroup2 rw";
  const std::vector<Case> cases = {
      {"v1 cpu mount",
       v1,
       {kTmpfs, kCpuV1},
       "/sys/fs/cgroup/cpu,cpuacct/user.slice"},
      {"v1 needs cpu in the super options",
       v1,
       {"30 24 0:26 / /sys/fs/cgroup/cpu rw - cgroup cpu,cpuacct rw,cpuacct"},
       std::nullopt},
      {"v1 skips cpuacct and cpuset mounts",
       v1,
       {"30 24 0:26 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct",
        "31 24 0:27 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset"},
       std::nullopt},
      {"v1 skips the unified mount", v1, {kUnified}, std::nullopt},
      {"v2 skips v1 mounts", v2, {kTmpfs, kCpuV1}, std::nullopt},
      {"v2 goes by fs type, not source",
       v2,
       {"32 22 0:26 / /sys/fs/cgroup rw - tmpfs cgroup2 rw"},
       std::nullopt},
      {"v2 unified mount", v2, {kUnified}, "/sys/fs/cgroup/user.slice"},
      {"unrelated later mount",
       v2,
       {kUnified, "33 22 0:27 / /sys/fs/pstore rw - pstore pstore rw"},
       "/sys/fs/cgroup/user.slice"},
      {"hidden by a later mount",
       v2,
       {kUnified, "512 32 0:88 / /sys/fs/cgroup rw - tmpfs tmpfs rw"},
       std::nullopt},
      {"mounted again on top",
       v2,
       {kUnified, "512 32 0:88 / /sys/fs/cgroup rw - tmpfs tmpfs rw",
        "513 512 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw"},
       "/sys/fs/cgroup/user.slice"},
      {"sub-tree root",
       CpuGroup{CgroupVersion::V2, "/docker/abc/app"},
       {"617 616 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup rw"},
       "/sys/fs/cgroup/app"},
      {"group equal to the sub-tree root",
       CpuGroup{CgroupVersion::V1, "/docker/abc"},
       {"713 706 0:38 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro master:19 - "
        "cgroup cgroup rw,cpu,cpuacct"},
       "/sys/fs/cgroup/cpu,cpuacct"},
      {"group outside the root",
       CpuGroup{CgroupVersion::V2, "/"},
       {"837 836 0:26 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw"},
       std::nullopt},
      {"group above a namespace",
       CpuGroup{CgroupVersion::V2, "/../../../../init.scope"},
       {kUnifiedAboveNamespace},
       "/sys/fs/cgroup/init.scope"},
      {"group equal to a root above a namespace",
       CpuGroup{CgroupVersion::V2, "/../../../.."},
       {kUnifiedAboveNamespace},
       "/sys/fs/cgroup"},
      {"v1 group above a namespace",
       CpuGroup{CgroupVersion::V1, "/../../system.slice"},
       {"41 24 0:38 /../.. /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup "
        "rw,cpu,cpuacct"},
       "/sys/fs/cgroup/cpu,cpuacct/system.slice"},
      {"escaped mount point",
       v2,
       {"45 32 0:40 / /sys/fs/cgroup/cgroup\\040v2 rw - cgroup2 none rw"},
       "/sys/fs/cgroup/cgroup v2/user.slice"},
      {"overlong mount point hides nothing",
       v2,
       {kUnified, overlong_point},
       "/sys/fs/cgroup/user.slice"},
      {"directory too long for a path is no candidate",
       v2,
       {kUnified, overlong_directory},
       "/sys/fs/cgroup/user.slice"},
      {"directory exactly as long as a path",
       CpuGroup{CgroupVersion::V2, "/"},
       {longest_point},
       longest_point_path},
      // Its trailing slashes would make this root "/", which holds the group.
      {"root too long for a path is skipped",
       v2,
       {overlong_root},
       std::nullopt},
      {"escaped mount point too long for a path is skipped",
       CpuGroup{CgroupVersion::V2, "/"},
       {overlong_escaped_point},
       std::nullopt},
      {"second escaped mount point decoded afresh",
       v2,
       {"45 32 0:40 / /sys/fs/cgroup/cgroup\\040v2 rw - cgroup2 none rw",
        "46 32 0:41 / /sys/fs/cgroup/other\\040v2 rw - cgroup2 none rw"},
       "/sys/fs/cgroup/other v2/user.slice"},
      {"same mount point listed again",
       v2,
       {kUnified, "513 32 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw"},
       "/sys/fs/cgroup/user.slice"},
      {"among other mounts",
       v2,
       {kLvmRoot, kUnified, kLvmRoot},
       "/sys/fs/cgroup/user.slice"},
      {"no mounts", v2, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupDirectoryFinder finder(c.group);
    for (std::string_view line : c.lines) finder.add_line(line);
    EXPECT_EQ(finder.result(), c.expected);
  }
}

// ---------------------------------------------------------------------------
// The whole lookup over fixture trees

struct TreeCase {
  const char* layout;  // directory under the data directory
  std::optional<QuotaPair> expected;
};

void PrintTo(const TreeCase& c, std::ostream* os) {
  *os << c.layout;
}

std::string layout_test_name(const testing::TestParamInfo<TreeCase>& info) {
  std::string name = info.param.layout;
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
}

class CgroupCpuQuotaTree : public testing::TestWithParam<TreeCase> {};

TEST_P(CgroupCpuQuotaTree, ReadsTheGroupsOwnQuota) {
  const TreeCase& c = GetParam();
  const std::string root = kDataDir + "/" + c.layout;
  EXPECT_EQ(as_pair(cgroup_cpu_quota(root)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CgroupCpuQuotaTree,
    testing::Values(TreeCase{"v2-host", QuotaPair{150000, 100000}},
                    TreeCase{"v2-max", std::nullopt},
                    // The parent group's cpu.max is not the group's own.
                    TreeCase{"v2-parent-quota", std::nullopt},
                    TreeCase{"v1-host", QuotaPair{50000, 100000}},
                    TreeCase{"hybrid-v1-cpu", QuotaPair{250000, 100000}},
                    TreeCase{"hybrid-cpu-on-v2", QuotaPair{300000, 100000}},
                    TreeCase{"docker-v2-subtree", QuotaPair{200000, 100000}},
                    TreeCase{"docker-v1-subtree", QuotaPair{150000, 100000}},
                    TreeCase{"k8s-v2-pod", QuotaPair{50000, 100000}},
                    // cpu.max at the mount root belongs to an ancestor.
                    TreeCase{"cgroupns-outside-root", std::nullopt},
                    TreeCase{"cgroupns-group-above-root",
                             QuotaPair{617200000, 100000}},
                    TreeCase{"escaped-mount-point", QuotaPair{120000, 100000}},
                    TreeCase{"prefix-not-component", std::nullopt},
                    TreeCase{"hidden-mount", std::nullopt},
                    // Both files end without a line feed.
                    TreeCase{"v2-no-last-line-feed", QuotaPair{150000, 100000}},
                    TreeCase{"no-such-layout", std::nullopt}),
    layout_test_name);

// A copy of a fixture tree in a fresh temporary directory, removed again at
// the end of the test. Given a `root_length`, the copy lies in directories
// below the temporary one, named so that its root's path has that length.
class TreeCopy {
 public:
  explicit TreeCopy(const std::string& layout, std::size_t root_length = 0) {
    std::string pattern =
        (fs::temp_directory_path() / "cpu_count_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
      return;
    }
    dir_ = pattern;
    root_ = dir_;
    while (root_.size() < root_length) {
      // Components of at most 200 bytes, none of them empty.
      std::size_t step = std::min<std::size_t>(root_length - root_.size(), 201);
      if (root_length - root_.size() - step == 1) --step;
      root_ += '/';
      root_.append(step - 1, 'd');
    }
    fs::create_directories(root_);
    fs::copy(kDataDir + "/" + layout, root_, fs::copy_options::recursive);
  }
  ~TreeCopy() {
    if (dir_.empty()) return;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  TreeCopy(const TreeCopy&) = delete;
  TreeCopy& operator=(const TreeCopy&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const {
    return root_ + "/" + relative;
  }

 private:
  std::string dir_;   // the temporary directory
  std::string root_;  // the copy's root in it
};

enum class Damage { Contents, Directory, Missing, Unreadable };

struct DamageCase {
  const char* name;
  const char* layout;
  std::optional<QuotaPair> intact;  // the layout's quota before the damage
  const char* file;                 // relative to the layout
  Damage damage;
  std::string contents;  // for Damage::Contents
};

constexpr const char* kV2File =
    "sys/fs/cgroup/user.slice/user-1000.slice/session-3.scope/cpu.max";
constexpr const char* kV1Quota =
    "sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us";
constexpr const char* kV1Period =
    "sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us";

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

std::string damage_test_name(const testing::TestParamInfo<DamageCase>& info) {
  return info.param.name;
}

class DamagedTree : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedTree, MeansNoQuota) {
  const DamageCase& c = GetParam();
  if (c.damage == Damage::Unreadable && geteuid() == 0) {
    GTEST_SKIP() << "root reads files whatever their mode";
  }
  TreeCopy tree(c.layout);
  ASSERT_FALSE(tree.root().empty());
  // The copy is intact, so any change below comes from the damage alone.
  ASSERT_EQ(as_pair(cgroup_cpu_quota(tree.root())), c.intact);

  const std::string file = tree.path(c.file);
  switch (c.damage) {
    case Damage::Contents: {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(c.contents.data(),
                static_cast<std::streamsize>(c.contents.size()));
      ASSERT_TRUE(out.good());
      break;
    }
    case Damage::Directory:
      ASSERT_TRUE(fs::remove(file));
      ASSERT_TRUE(fs::create_directory(file));
      break;
    case Damage::Missing: ASSERT_TRUE(fs::remove(file)); break;
    case Damage::Unreadable: ASSERT_EQ(chmod(file.c_str(), 0), 0); break;
  }
  EXPECT_EQ(as_pair(cgroup_cpu_quota(tree.root())), std::nullopt);
}

const QuotaPair kV2Intact{150000, 100000};
const QuotaPair kV1Intact{50000, 100000};

INSTANTIATE_TEST_SUITE_P(
    QuotaFiles, DamagedTree,
    testing::Values(
        DamageCase{"CpuMaxEmpty", "v2-host", kV2Intact, kV2File,
                   Damage::Contents, ""},
        DamageCase{"CpuMaxBinary", "v2-host", kV2Intact, kV2File,
                   Damage::Contents,
                   std::string("\x7f"
                               "ELF\x02\x01\x01\0\0\0\xff\x80",
                               12)},
        // A reader that stops at the NUL would see "150000 100000".
        DamageCase{"CpuMaxNulInPeriod", "v2-host", kV2Intact, kV2File,
                   Damage::Contents, std::string("150000 100000\0junk\n", 19)},
        // A quota of a million digits must not saturate into a value.
        DamageCase{"CpuMaxOneMebibyte", "v2-host", kV2Intact, kV2File,
                   Damage::Contents, std::string(1 << 20, '9') + " 100000\n"},
        DamageCase{"CpuMaxDirectory", "v2-host", kV2Intact, kV2File,
                   Damage::Directory, ""},
        DamageCase{"CpuMaxMissing", "v2-host", kV2Intact, kV2File,
                   Damage::Missing, ""},
        DamageCase{"CpuMaxUnreadable", "v2-host", kV2Intact, kV2File,
                   Damage::Unreadable, ""},
        DamageCase{"CfsQuotaUnlimited", "v1-host", kV1Intact, kV1Quota,
                   Damage::Contents, "-1\n"},
        DamageCase{"CfsQuotaMissing", "v1-host", kV1Intact, kV1Quota,
                   Damage::Missing, ""},
        DamageCase{"CfsPeriodZero", "v1-host", kV1Intact, kV1Period,
                   Damage::Contents, "0\n"},
        DamageCase{"CfsPeriodDirectory", "v1-host", kV1Intact, kV1Period,
                   Damage::Directory, ""},
        DamageCase{"CgroupFileEmpty", "v2-host", kV2Intact, "proc/self/cgroup",
                   Damage::Contents, ""},
        DamageCase{"MountinfoMissing", "v2-host", kV2Intact,
                   "proc/self/mountinfo", Damage::Missing, ""},
        DamageCase{"MountinfoDirectory", "v1-host", kV1Intact,
                   "proc/self/mountinfo", Damage::Directory, ""}),
    damage_test_name);

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Busy nodes list thousands of mounts, and an overlay root with many layers
// makes a single line longer than any small read buffer.
TEST(CgroupCpuQuota, FindsTheMountInALongMountinfo) {
  TreeCopy tree("v2-host");
  ASSERT_FALSE(tree.root().empty());
  const std::string path = tree.path("proc/self/mountinfo");
  const std::string original = file_text(path);
  ASSERT_FALSE(original.empty());

  std::string lowerdirs;
  for (int layer = 0; layer < 400; ++layer) {
    if (layer > 0) lowerdirs += ':';
    lowerdirs += "/var/lib/docker/overlay2/l/" + std::to_string(100000 + layer);
  }
  std::string mountinfo =
      "600 29 0:52 / /var/lib/docker/overlay2/m/merged "
      "rw,relatime - overlay overlay rw,lowerdir=" +
      lowerdirs + "\n";
  for (int i = 0; i < 3000; ++i) {
    mountinfo += std::to_string(700 + i) + " 29 0:4 net:[40265" +
                 std::to_string(i) + "] /run/netns/cni-" + std::to_string(i) +
                 " rw shared:" + std::to_string(i + 40) + " - nsfs nsfs rw\n";
  }
  mountinfo += original;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << mountinfo;
    ASSERT_TRUE(out.good());
  }
  EXPECT_EQ(as_pair(cgroup_cpu_quota(tree.root())), kV2Intact);
}

// A line longer than the reader's 8 KiB buffer is skipped whole. This one's
// text from its 8193rd byte on reads as a later cgroup2 mount over a group
// with another quota, so a reader that took that tail for a line of its own
// would report the other quota.
TEST(CgroupCpuQuota, SkipsTheWholeOfALineLongerThanTheBuffer) {
  constexpr std::size_t kBufferSize = 8192;
  TreeCopy tree("v2-host");
  ASSERT_FALSE(tree.root().empty());
  const std::string path = tree.path("proc/self/mountinfo");
  const std::string original = file_text(path);
  ASSERT_FALSE(original.empty());
  const fs::path other_group = tree.path(
      "sys/fs/cgroup/tail/user.slice/user-1000.slice/session-3.scope");
  fs::create_directories(other_group);
  std::ofstream(other_group / "cpu.max") << "50000 100000\n";
  auto quota_with_mountinfo = [&](const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return as_pair(cgroup_cpu_quota(tree.root()));
  };

  std::string head =
      "600 29 0:52 / /var/lib/docker/overlay2/m/merged rw,relatime - overlay "
      "overlay rw,lowerdir=";
  for (int layer = 0; head.size() < kBufferSize; ++layer) {
    head +=
        "/var/lib/docker/overlay2/l/" + std::to_string(100000 + layer) + ":";
  }
  head.resize(kBufferSize);
  // The long line may also be the last one, without a line feed.
  for (const char* tail :
       {"34 22 0:26 / /sys/fs/cgroup/tail rw - cgroup2 cgroup2 rw\n",
        "34 22 0:26 / /sys/fs/cgroup/tail rw - cgroup2 cgroup2 rw"}) {
    SCOPED_TRACE(tail);
    // As a line of its own the tail does change the result.
    ASSERT_EQ(quota_with_mountinfo(original + tail), QuotaPair(50000, 100000));
    EXPECT_EQ(quota_with_mountinfo(original + head + tail), kV2Intact);
  }
}

// The reader keeps a line whose line feed is the last byte of its full
// buffer, and skips one a byte longer. The cgroup2 mount's line follows
// shorter ones here, so it starts partway through the first read.
TEST(CgroupCpuQuota, KeepsALineThatFillsTheBufferWithItsLineFeed) {
  constexpr std::size_t kBufferSize = 8192;
  struct Case {
    const char* name;
    std::size_t length;  // without the line feed
    std::optional<QuotaPair> expected;
  };
  for (const Case& c : {Case{"fills the buffer", kBufferSize - 1, kV2Intact},
                        Case{"one byte more", kBufferSize, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    TreeCopy tree("v2-host");
    ASSERT_FALSE(tree.root().empty());
    std::string line =
        "32 22 0:26 / /sys/fs/cgroup rw,relatime shared:9 - cgroup2 cgroup2 "
        "rw,nsdelegate,";
    line.resize(c.length, 'x');
    std::ofstream(tree.path("proc/self/mountinfo"),
                  std::ios::binary | std::ios::trunc)
        << "22 29 0:21 / /sys rw,nosuid,nodev,noexec,relatime - sysfs sysfs "
           "rw\n"
           "23 29 0:22 / /proc rw,nosuid,nodev,noexec,relatime - proc proc "
           "rw\n"
        << line << "\n"
        << "33 22 0:27 / /sys/fs/pstore rw,relatime - pstore pstore rw\n";
    EXPECT_EQ(as_pair(cgroup_cpu_quota(tree.root())), c.expected);
  }
}

// A system call, and optionally the value one of its arguments must have:
// its lower 32 bits (all a descriptor, a small size or the open flags
// hold), or the bits of `mask` alone.
struct CallRule {
  long number;
  int argument = -1;  // none when negative
  std::uint32_t value = 0;
  std::uint32_t mask = 0xffffffff;
};

// Applies the seccomp `action` to every call that a rule matches, from now
// on; false when the filter cannot be built or loaded.
bool apply_to_calls(std::uint32_t action, const std::vector<CallRule>& rules) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  bool added = true;
  for (const CallRule& rule : rules) {
    const scmp_arg_cmp match{static_cast<unsigned>(rule.argument),
                             SCMP_CMP_MASKED_EQ, rule.mask, rule.value};
    added = added && seccomp_rule_add_array(
                         filter, action, static_cast<int>(rule.number),
                         rule.argument < 0 ? 0 : 1, &match) == 0;
  }
  const bool loaded = added && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return loaded;
}

// Makes every read(2) of exactly `size` bytes fail with EIO from now on.
bool fail_reads_of(std::size_t size) {
  return apply_to_calls(SCMP_ACT_ERRNO(EIO),
                        {{SYS_read, 2, static_cast<std::uint32_t>(size)}});
}

// A read error partway through /proc/self/cgroup or /proc/self/mountinfo
// makes the file unreadable, and so means no quota, even when the lines
// read before it name the group and its mount. Here the file is the
// layout's own followed by filler lines past the reader's 8 KiB buffer;
// the read that follows the first fails.
TEST(CgroupCpuQuotaDeathTest, ReadErrorAfterTheFirstLinesMeansNoQuota) {
  if (RACE_START_EMULATED) GTEST_SKIP() << "no seccomp filter under qemu-user";
  constexpr std::size_t kBufferSize = 8192;
  for (const char* file : {"proc/self/cgroup", "proc/self/mountinfo"}) {
    SCOPED_TRACE(file);
    TreeCopy tree("v2-host");
    ASSERT_FALSE(tree.root().empty());
    std::string text = file_text(tree.path(file));
    ASSERT_FALSE(text.empty());
    for (int i = 0; text.size() < 2 * kBufferSize; ++i) {
      text += "filler line " + std::to_string(i) + "\n";
    }
    std::ofstream(tree.path(file), std::ios::binary | std::ios::trunc) << text;
    // Nor does a quota file at the tree's root, which is no group's
    // directory here.
    std::ofstream(tree.path("cpu.max")) << "50000 100000\n";
    ASSERT_EQ(as_pair(cgroup_cpu_quota(tree.root())), kV2Intact);
    // The first read fills the buffer and cuts a line short; the reader
    // keeps that line's start, so the second read asks for as many bytes as
    // the whole lines before it took.
    const std::size_t second_read = text.rfind('\n', kBufferSize - 1) + 1;
    ASSERT_NE(second_read, kBufferSize);
    auto lookup_with_the_second_read_failing = [&] {
      if (!fail_reads_of(second_read)) _exit(2);
      _exit(cgroup_cpu_quota(tree.root()) ? 1 : 0);
    };
    EXPECT_EXIT(lookup_with_the_second_read_failing(),
                testing::ExitedWithCode(0), "");
  }
}

// The descriptors of this process, from /proc/self/fd.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  for (const fs::directory_entry& entry :
       fs::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The lookup closes every file it opens, descriptor 0 included: with
// standard input closed, the first file it opens gets that descriptor.
TEST(CgroupCpuQuotaDeathTest, ClosesEveryFileItOpens) {
  for (const char* layout : {"v2-host", "v1-host"}) {
    SCOPED_TRACE(layout);
    const std::string root = kDataDir + "/" + layout;
    auto lookup_with_stdin_closed = [&] {
      close(STDIN_FILENO);
      const std::vector<int> before = open_descriptors();
      const bool found = cgroup_cpu_quota(root).has_value();
      _exit(found && open_descriptors() == before ? 0 : 1);
    };
    EXPECT_EXIT(lookup_with_stdin_closed(), testing::ExitedWithCode(0), "");
  }
}

// Whether process `pid` is in read(2), by /proc/<pid>/syscall.
bool is_in_read(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_read;
}

// Runs the lookup over `root` in this process while a forked writer runs
// `feed(reader)` with the FIFO's `write_end`; true when the lookup found the
// intact v2 quota and the writer succeeded.
template <typename Feed>
bool lookup_while_feeding(const std::string& root, int write_end, Feed feed) {
  const pid_t reader = getpid();
  const pid_t writer = fork();
  if (writer == 0) _exit(feed(reader) ? 0 : 1);
  close(write_end);
  const bool found = as_pair(cgroup_cpu_quota(root)) == kV2Intact;
  int status = 0;
  waitpid(writer, &status, 0);
  return found && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The write end of a pipe that the handler below tells of each signal.
int signal_notice_fd = -1;

// A signal that interrupts a read (a handler installed without SA_RESTART
// makes the read fail with EINTR) loses nothing: the read is made again.
// /proc/self/cgroup is a FIFO here, whose writer waits until the lookup
// blocks reading it, sends the signal, and writes the file only once the
// handler has run, when the read has failed.
TEST(CgroupCpuQuotaDeathTest, ASignalDuringAReadLosesNothing) {
  if (RACE_START_EMULATED) GTEST_SKIP() << "qemu-user has no /proc/pid/syscall";
  TreeCopy tree("v2-host");
  ASSERT_FALSE(tree.root().empty());
  const std::string fifo = tree.path("proc/self/cgroup");
  const std::string text = file_text(fifo);
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(fs::remove(fifo));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto lookup_interrupted = [&] {
    int notices[2];
    if (pipe(notices) != 0) _exit(2);
    signal_notice_fd = notices[1];
    struct sigaction action = {};
    action.sa_handler = [](int) { (void)!write(signal_notice_fd, "s", 1); };
    if (sigaction(SIGUSR1, &action, nullptr) != 0) _exit(2);
    // Held open, so that the lookup's open does not wait for a writer.
    const int write_end = open(fifo.c_str(), O_RDWR);
    if (write_end < 0) _exit(2);
    const bool found =
        lookup_while_feeding(tree.root(), write_end, [&](pid_t reader) {
          for (int wait = 0; wait < 10000 && !is_in_read(reader); ++wait) {
            usleep(1000);
          }
          kill(reader, SIGUSR1);
          char notice = 0;
          return read(notices[0], &notice, 1) == 1 &&
                 write(write_end, text.data(), text.size()) ==
                     static_cast<ssize_t>(text.size());
        });
    _exit(found ? 0 : 1);
  };
  EXPECT_EXIT(lookup_interrupted(), testing::ExitedWithCode(0), "");
}

// A path longer than the system opens is never handed to it: the lookup
// gives up without opening anything for reading, as when a root
// directory's path leaves no room for /proc/self/cgroup within 4095 bytes.
// (Opens that create or write files stay allowed: a coverage build writes
// its counters at exit.)
TEST(CgroupCpuQuotaDeathTest, OpensNoPathTooLongForTheSystem) {
  if (RACE_START_EMULATED) GTEST_SKIP() << "no seccomp filter under qemu-user";
  const std::size_t cgroup_file = std::string_view("/proc/self/cgroup").size();
  for (std::size_t root_length :
       {PATH_MAX - cgroup_file, std::size_t{PATH_MAX} - 6, std::size_t{5000}}) {
    SCOPED_TRACE(root_length);
    std::string root(root_length, 'd');
    root.front() = '/';
    auto lookup_without_open = [&] {
      constexpr std::uint32_t kReadOnly = O_RDONLY;
      constexpr std::uint32_t kModeBits = O_ACCMODE | O_CREAT;
      std::vector<CallRule> opens = {{SYS_openat, 2, kReadOnly, kModeBits}};
#ifdef SYS_open
      opens.push_back({SYS_open, 1, kReadOnly, kModeBits});
#endif
      if (!apply_to_calls(SCMP_ACT_KILL_PROCESS, opens)) _exit(2);
      _exit(cgroup_cpu_quota(root) ? 1 : 0);
    };
    EXPECT_EXIT(lookup_without_open(), testing::ExitedWithCode(0), "");
  }
}

// A file that cannot be opened is not read either: no read(2) is made on
// the descriptor -1 that the failed open returned.
TEST(CgroupCpuQuotaDeathTest, ReadsNoFileItCouldNotOpen) {
  if (RACE_START_EMULATED) GTEST_SKIP() << "no seccomp filter under qemu-user";
  TreeCopy tree("v2-host");
  ASSERT_FALSE(tree.root().empty());
  ASSERT_TRUE(fs::remove(tree.path(kV2File)));
  const std::string missing_cgroup_file = kDataDir + "/no-such-layout";
  for (const std::string& root : {missing_cgroup_file, tree.root()}) {
    SCOPED_TRACE(root);
    auto lookup_without_bad_reads = [&] {
      if (!apply_to_calls(SCMP_ACT_KILL_PROCESS, {{SYS_read, 0, 0xffffffff}})) {
        _exit(2);
      }
      _exit(cgroup_cpu_quota(root) ? 1 : 0);
    };
    EXPECT_EXIT(lookup_without_bad_reads(), testing::ExitedWithCode(0), "");
  }
}

// A v1 quota that is unlimited, zero or malformed needs no period: the
// period file is not even opened. Here it is then a FIFO that no process
// writes, whose opening would wait until the alarm ends the child.
TEST(CgroupCpuQuotaDeathTest, ReadsTheV1PeriodOnlyForAQuota) {
  struct Case {
    const char* quota;
    bool period_is_fifo;
    std::optional<QuotaPair> expected;
  };
  for (const Case& c :
       {Case{"1\n", false, QuotaPair{1, 100000}},
        Case{"-1\n", true, std::nullopt}, Case{"0\n", true, std::nullopt},
        Case{"max\n", true, std::nullopt}}) {
    SCOPED_TRACE(c.quota);
    TreeCopy tree("v1-host");
    ASSERT_FALSE(tree.root().empty());
    std::ofstream(tree.path(kV1Quota), std::ios::trunc) << c.quota;
    if (c.period_is_fifo) {
      ASSERT_TRUE(fs::remove(tree.path(kV1Period)));
      ASSERT_EQ(mkfifo(tree.path(kV1Period).c_str(), 0600), 0);
    }
    auto lookup = [&] {
      alarm(10);
      _exit(as_pair(cgroup_cpu_quota(tree.root())) == c.expected ? 0 : 1);
    };
    EXPECT_EXIT(lookup(), testing::ExitedWithCode(0), "");
  }
}

// A quota file that arrives in pieces is read whole. Its cpu.max is a FIFO
// here, whose writer writes the period only once the lookup has read the
// quota and waits in read(2) for more.
TEST(CgroupCpuQuotaDeathTest, ReadsAQuotaFileThatArrivesInPieces) {
  if (RACE_START_EMULATED) GTEST_SKIP() << "qemu-user has no /proc/pid/syscall";
  TreeCopy tree("v2-host");
  ASSERT_FALSE(tree.root().empty());
  const std::string fifo = tree.path(kV2File);
  ASSERT_TRUE(fs::remove(fifo));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto lookup_of_a_file_in_pieces = [&] {
    // Held open, so that the lookup's open does not wait for a writer.
    const int write_end = open(fifo.c_str(), O_RDWR);
    if (write_end < 0 || write(write_end, "150000 ", 7) != 7) _exit(2);
    const bool found =
        lookup_while_feeding(tree.root(), write_end, [&](pid_t reader) {
          int unread = 1;
          for (int wait = 0; wait < 10000; ++wait) {
            if (ioctl(write_end, FIONREAD, &unread) != 0) return false;
            if (unread == 0 && is_in_read(reader)) break;
            usleep(1000);
          }
          return write(write_end, "100000\n", 7) == 7;
        });
    _exit(found ? 0 : 1);
  };
  EXPECT_EXIT(lookup_of_a_file_in_pieces(), testing::ExitedWithCode(0), "");
}

// A quota file of up to 128 bytes is read whole; a larger one is malformed,
// whatever its first line says.
TEST(CgroupCpuQuota, ReadsAQuotaFileOfUpTo128Bytes) {
  struct Case {
    const char* name;
    std::size_t size;
    std::optional<QuotaPair> expected;
  };
  for (const Case& c : {Case{"128 bytes", 128, kV2Intact},
                        Case{"one byte more", 129, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    TreeCopy tree("v2-host");
    ASSERT_FALSE(tree.root().empty());
    std::string text = "150000 100000\n";
    text.resize(c.size, '\n');
    std::ofstream(tree.path(kV2File), std::ios::binary | std::ios::trunc)
        << text;
    EXPECT_EQ(as_pair(cgroup_cpu_quota(tree.root())), c.expected);
  }
}

// The lookup opens paths of up to the system's limit, 4095 bytes: here the
// group's cpu.max, the longest path in the layout, is exactly that long. A
// second slash after the root names the same files by paths a byte longer.
TEST(CgroupCpuQuota, OpensPathsUpToTheSystemsLimit) {
  constexpr std::size_t kLongestPath = PATH_MAX - 1;
  const std::string quota_file = std::string("/") + kV2File;
  TreeCopy tree("v2-host", kLongestPath - quota_file.size());
  ASSERT_EQ(tree.root().size() + quota_file.size(), kLongestPath);
  EXPECT_EQ(as_pair(cgroup_cpu_quota(tree.root())), kV2Intact);
  EXPECT_EQ(as_pair(cgroup_cpu_quota(tree.root() + "/")), std::nullopt);
}

// ---------------------------------------------------------------------------
// The system query

// What logical_cpu_count returns in a child process after `setup` has run
// there; nothing when the setup is not permitted here.
std::optional<std::uint64_t> count_in_child(
    const std::function<bool()>& setup) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (!setup()) _exit(77);
    const std::uint64_t count = logical_cpu_count();
    _exit(write(fds[1], &count, sizeof count) == sizeof count ? 0 : 1);
  }
  close(fds[1]);
  std::uint64_t count = 0;
  const ssize_t n = read(fds[0], &count, sizeof count);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(n, static_cast<ssize_t>(sizeof count));
  return count;
}

// The count a base count becomes under this process's own quota, if any.
std::uint64_t under_own_quota(std::uint64_t base) {
  return cpus_under_quota(base, cgroup_cpu_quota(""));
}

// The CPUs of this process's affinity mask, lowest first.
std::vector<int> allowed_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  return cpus;
}

bool set_affinity(const std::vector<int>& cpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int cpu : cpus) CPU_SET(static_cast<std::size_t>(cpu), &mask);
  return sched_setaffinity(0, sizeof mask, &mask) == 0;
}

TEST(LogicalCpuCount, CountsTheCpusOfTheAffinityMask) {
  const std::vector<int> allowed = allowed_cpus();
  ASSERT_FALSE(allowed.empty());
  std::vector<std::vector<int>> masks = {{allowed.front()}, allowed};
  if (allowed.size() >= 3) {
    masks.push_back({allowed[0], allowed[1]});
    masks.push_back({allowed.front(), allowed.back()});
  }
  for (const std::vector<int>& mask : masks) {
    SCOPED_TRACE(testing::PrintToString(mask));
    const std::optional<std::uint64_t> count =
        count_in_child([&] { return set_affinity(mask); });
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, under_own_quota(mask.size()));
  }
}

// When the affinity query fails, the online count counts instead, however
// large, and even with a mask of one CPU. The child sees an online list of
// its own through a bind mount in a mount namespace of its own.
TEST(LogicalCpuCount, FallsBackToTheOnlineCountWhenTheAffinityQueryFails) {
  TreeCopy scratch("v2-host");  // for its temporary directory
  ASSERT_FALSE(scratch.root().empty());
  const std::string online_file = scratch.path("online");
  struct Case {
    const char* online;
    std::uint64_t expected;
  };
  for (const Case& c :
       {Case{"0-6171\n", 6172}, Case{"0-1\n", 2}, Case{"0\n", 1}}) {
    SCOPED_TRACE(c.online);
    std::ofstream(online_file, std::ios::trunc) << c.online;
    const std::optional<std::uint64_t> count = count_in_child([&] {
      return unshare(CLONE_NEWNS) == 0 &&
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount(online_file.c_str(), "/sys/devices/system/cpu/online",
                   nullptr, MS_BIND, nullptr) == 0 &&
             set_affinity({allowed_cpus().front()}) &&
             fail_syscalls({{SYS_sched_getaffinity, EPERM}});
    });
    if (!count) GTEST_SKIP() << "no mount namespace or seccomp filter here";
    EXPECT_EQ(*count, under_own_quota(c.expected));
  }
}

TEST(LogicalCpuCount, IsAtLeastOneAndWithinTheAffinityMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const auto affinity = static_cast<std::uint64_t>(CPU_COUNT(&mask));

  const std::uint64_t count = logical_cpu_count();
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, affinity);
}

// The mask is asked for over 1024 bits: a smaller one is refused by a
// kernel with more CPUs than it holds, which would drop the count to the
// online fallback. A filter kills the child on a query of any other size.
TEST(LogicalCpuCount, AsksForTheAffinityMaskOver1024Bits) {
  if (RACE_START_EMULATED) {
    GTEST_SKIP() << "qemu-user installs no seccomp filter";
  }
  const std::optional<std::uint64_t> count = count_in_child([] {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return false;
    const scmp_arg_cmp other_size = {1, SCMP_CMP_NE, 1024 / 8, 0};
    const bool loaded =
        seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS,
                         SCMP_SYS(sched_getaffinity), 1, other_size) == 0 &&
        seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded;
  });
  if (!count) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(*count, under_own_quota(allowed_cpus().size()));
}

// The online count as the C library reports it can be below 1: an online
// list of 2^31 CPUs overflows its int to a negative count. The fallback
// raises it to 1 rather than taking it for a huge count.
TEST(LogicalCpuCount, RaisesAnOnlineCountBelowOneToOne) {
  TreeCopy scratch("v2-host");  // for its temporary directory
  ASSERT_FALSE(scratch.root().empty());
  const std::string online_file = scratch.path("online");
  std::ofstream(online_file, std::ios::trunc) << "0-2147483647\n";
  const std::optional<std::uint64_t> count = count_in_child([&] {
    const bool ready =
        unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(online_file.c_str(), "/sys/devices/system/cpu/online", nullptr,
              MS_BIND, nullptr) == 0;
    // The case arises only where the library reports the list below 1.
    return ready && sysconf(_SC_NPROCESSORS_ONLN) < 1 &&
           fail_syscalls({{SYS_sched_getaffinity, EPERM}});
  });
  if (!count) {
    GTEST_SKIP() << "no mount namespace or seccomp filter here, or the C "
                    "library reports that list as 1 or more";
  }
  EXPECT_EQ(*count, 1u);
}

}  // namespace
