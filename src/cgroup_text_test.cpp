// Tests of the control-group files' text: the quota values, the lines of
// /proc/self/cgroup and /proc/self/mountinfo, and the finders of the
// process's group and its directory, over lines copied from real hosts and
// containers.
#include "cgroup_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quota_pair.hpp"

namespace {

using namespace std::string_view_literals;

// The edge of the overflow check in parse_quota_value. Before the last digit the value is
// 1844674407370955161; with a 5 to come the bound (UINT64_MAX - 5) / 10 is that same number and
// the digit is taken, with a 6 the bound is one lower and the text is refused.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------
// Quota values and files

TEST(ParseQuotaValue, AcceptsOnlyPlainUnsignedDecimals) {
  struct Case {
    const char* name;
    // A view rather than a C string, so that a row can hold a NUL byte or end before its buffer
    // does.
    std::string_view text;
    std::optional<std::uint64_t> expected;
  };
  // The rows with white space expect a refusal because this parser does not trim; quota_from_cfs
  // trims before it calls it. The row with the NUL needs the sv suffix: built from a plain
  // literal, the view would end at the NUL and read as a valid "5".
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
    // Names the row in a failure message. EXPECT_EQ does not stop the test, so one run reports
    // every row that fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_quota_value(c.text), c.expected);
  }
}

// The function cuts the text at the first line feed, then twice skips spaces and takes the text up
// to the next space. A missing field comes out empty, which parse_quota_value refuses, so a short
// line needs no case of its own.
TEST(QuotaFromCpuMax, ReadsQuotaAndPeriodFromTheFirstLine) {
  struct Case {
    const char* name;
    std::string_view text;
    // CpuQuota declares no equality, so the rows hold a QuotaPair and as_pair converts the result
    // for the comparison. Empty stands for no limit and for malformed text alike.
    std::optional<QuotaPair> expected;
  };
  // In "empty first line" both fields are empty, since the numbers after the line feed are not
  // looked at. In the NUL row the period field is "100000", the NUL and "junk", and parsing stops
  // at the NUL; the sv suffix keeps those bytes in the view.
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

// Unlike cpu.max, these two values are trimmed at both ends before parsing. The trim does not
// touch white space between other characters, so such a value still fails as a number.
TEST(QuotaFromCfs, TrimsBothFilesAndRejectsUnlimitedOrZero) {
  struct Case {
    const char* name;
    std::string_view quota;
    std::string_view period;
    std::optional<QuotaPair> expected;
  };
  // For "100000\nx" the trim stops at the x, which leaves the line feed inside the text, and the
  // digit loop refuses it. "-1" fails on its minus sign, so an unlimited quota takes the same way
  // out as a malformed one.
  const std::vector<Case> cases = {
      {"file contents", "50000\n", "100000\n", QuotaPair{50000, 100000}},
      {"surrounding white space", " \t50000 \n", "\n100000\t",
       QuotaPair{50000, 100000}},
      // Every character that C's isspace counts, on either side of each.
      {"every white-space character around both", " \t\n\r\v\f50000\f\v\r\n\t ",
       "\f\v\r100000\r\v\f", QuotaPair{50000, 100000}},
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

// The answer must match what quota_from_cfs does with the same quota text and a good period: true
// where that gives a quota, false where it gives nothing. Both trim and parse alike, and both turn
// down zero.
TEST(CfsQuotaSetsALimit, OnlyForAPositiveQuota) {
  struct Case {
    const char* name;
    std::string_view text;
    bool expected;
  };
  // "0" parses well and is turned down by the separate test for zero, while "-1", "max" and the
  // empty texts already fail to parse. "1" is the smallest value on the other side of that edge.
  const std::vector<Case> cases = {
      {"a quota", "50000\n", true},
      {"the smallest quota", "1", true},
      {"surrounding white space", " \t1 \n", true},
      {"every white-space character around it", "\r\v\f \t\n1\n\t \f\v\r",
       true},
      {"unlimited", "-1\n", false},
      {"zero", "0\n", false},
      {"max", "max\n", false},
      {"empty", "", false},
      {"white space only", " \n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cfs_quota_sets_a_limit(c.text), c.expected);
  }
}

// ---------------------------------------------------------------------------
// /proc/self/cgroup

TEST(ParseCgroupLine, SplitsOnTheFirstTwoColonsOnly) {
  struct Case {
    const char* name;
    std::string_view line;
    // Empty means the line is refused. An empty string inside the list is a valid field instead,
    // as in "0::/", whose controller list is "".
    std::optional<std::vector<std::string_view>> expected;  // id, list, path
  };
  using Fields = std::vector<std::string_view>;
  // In "1:name=systemd:/a:b:c" the colons that split are at offsets 1 and 14, so the list is the
  // 12 bytes between them and the path starts at 15. Later colons belong to the path, because a
  // group's name may contain them.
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
    // ASSERT rather than EXPECT: after a mismatch the reads below could dereference an empty
    // optional. It leaves the whole test, so the rows after a failing one do not run.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    // Both sides are empty here, so a refused line has no fields to compare.
    if (!got) continue;
    // CgroupLine declares no equality, so its fields are gathered into a vector. The outer
    // parentheses keep the macro from taking the commas inside the braces for argument separators.
    EXPECT_EQ((Fields{got->hierarchy_id, got->controllers, got->path}),
              *c.expected);
  }
}

// The same function reads the controller list of a cgroup line and the super options of a v1
// mount. Taking "cpuacct" or "cpuset" for "cpu" would pick the wrong hierarchy and so the wrong
// quota.
TEST(ListsItem, MatchesWholeItemsOnly) {
  struct Case {
    const char* name;
    std::string_view list;
    bool expected;
  };
  // Items are cut at commas and compared by length first, then byte by byte. "gpu" has the length
  // of "cpu" and differs in its first byte only, so it fails if the comparison skips that byte.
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
  // FixedText holds CAPACITY bytes, so one more is the shortest text that it must refuse.
  std::string path(PathText::CAPACITY + 1, 'x');
  // The leading slash makes the path well formed, which leaves its length as the only reason to
  // refuse it.
  path.front() = '/';
  return path;
}
const std::string kOverlongPath = overlong_path();

// The finder keeps the first usable v1 line and the first usable v2 line apart and chooses only in
// result(), so the order of the two in the file does not matter.
TEST(CpuGroupFinder, PrefersAV1CpuLineOverTheUnifiedLine) {
  // These strings must outlive the table: its rows hold views into them, not copies.
  const std::string overlong_v1 = "4:cpu:" + kOverlongPath;
  // Exactly the capacity, the longest path that still fits. Together with the overlong one it pins
  // the limit from both sides.
  std::string longest_path(PathText::CAPACITY, 'x');
  longest_path.front() = '/';
  const std::string unified_longest = "0::" + longest_path;
  const std::string unified_overlong = "0::" + kOverlongPath;
  struct Case {
    const char* name;
    std::vector<std::string_view> lines;
    std::optional<std::pair<CgroupVersion, std::string>> expected;
  };
  using Group = std::pair<CgroupVersion, std::string>;
  // In the overlong v1 row assign() fails and the found flag stays false, so the later "1:cpu:/b"
  // still gets its turn and wins over "0::/c". With the overlong line alone there is nothing to
  // fall back on. A v2 line needs both the id "0" and an empty list, which is why "1::/a" gives no
  // group.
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
      {"path as long as a path's capacity",
       {unified_longest},
       Group{CgroupVersion::V2, longest_path}},
      {"path one byte longer", {unified_overlong}, std::nullopt},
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
    // A new finder for each row, because a line once found stays found and would carry over into
    // the next row.
    CpuGroupFinder finder;
    for (std::string_view line : c.lines) finder.add_line(line);
    const std::optional<CpuGroup> got = finder.result();
    // Stops before the reads of got below when only one side holds a group.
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
  // The first six fields are taken by position and the "-" is looked for after them. With the
  // options missing, the "-" itself is taken as the sixth field, no other follows, and the line is
  // refused. Two spaces after the "-" yield an empty type, which is refused as well. A line that
  // ends before its third field after the "-" fails too.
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
    // A refused line has no fields, so a mismatch here has to end the test before got is read.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    // The order must be that of the rows: root, mount point, type, super options. The source is
    // parsed but not kept, so no row lists it.
    EXPECT_EQ(
        (Fields{got->root, got->mount_point, got->fs_type, got->super_options}),
        *c.expected);
  }
}

TEST(UnescapeMountField, DecodesThreeDigitOctalEscapes) {
  struct Case {
    const char* name;
    std::string_view field;
    // Not an optional: a malformed escape is kept as it stands rather than refused, so each row
    // has a result. The next test covers the refusal, which depends on length alone.
    std::string expected;
  };
  // The value is built from base-8 digits: "\377" is 3*64 + 7*8 + 7 = 255 and still a byte, while
  // "\400" is 256 and stays as text. After an escape the scan moves past its three digits, so
  // "\134040" gives a backslash followed by a plain "040", not a space.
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
    // The result is an optional PathText, so a field refused by mistake fails here as well as one
    // decoded wrongly.
    EXPECT_EQ(unescape_mount_field(c.field), c.expected);
  }
}

// push_back reports when the buffer is full, and the decoder then gives up instead of returning a
// shortened path that could name another directory.
TEST(UnescapeMountField, RefusesAResultTooLongForAPath) {
  const std::string longest(PathText::CAPACITY, 'x');
  // A text of exactly the capacity must come back whole; the next line adds one byte and must get
  // nothing.
  EXPECT_EQ(unescape_mount_field(longest), longest);
  EXPECT_EQ(unescape_mount_field(longest + "x"), std::nullopt);
  // What counts is the length decoded: an escape takes one byte.
  std::string escaped = longest;
  // Four bytes replace one, so the field is three bytes longer than the capacity while its decoded
  // form just fits. A check on the raw length would refuse it wrongly.
  escaped.replace(0, 1, "\\040");
  std::string decoded = longest;
  // The expected text: octal 40 is 32, a space, in place of the first x.
  decoded.front() = ' ';
  EXPECT_EQ(unescape_mount_field(escaped), decoded);
  // One more plain byte makes the decoded text one too long, whatever the escape saved.
  EXPECT_EQ(unescape_mount_field(escaped + "x"), std::nullopt);
}

// The root is used up one component at a time and each must equal the path's next one. For
// "/docker/abc" and "/docker/abcd" the first components match, then "abc" meets "abcd" and the
// path is outside. A test on string prefixes would accept it and leave "d" as the part below.
TEST(PathBelowRoot, ComparesWholeComponents) {
  struct Case {
    const char* name;
    std::string_view root;
    std::string_view path;
    // An empty string and no value differ here: "" means that the path is the root itself, while
    // no value means that it lies outside.
    std::optional<std::string_view> expected;
  };
  // Trailing slashes are cut first, so "//" becomes "/" and then an empty root that every absolute
  // path passes. What is left of the path must hold no ".." component: "/docker/abc/../def" leaves
  // "/../def" and is refused, while "/a..b/..c" passes because its components merely contain dots.
  // With root "/../.." and path "/../x" the second components, ".." and "x", already differ.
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

// The finder depends on the order of the lines, since a later mount can replace the candidate or
// hide it. Each row therefore lists its lines as the kernel would, with the newest mount last.
TEST(GroupDirectoryFinder, UsesTheVisibleMountOfTheRightHierarchy) {
  struct Case {
    const char* name;
    CpuGroup group;
    std::vector<std::string_view> lines;
    std::optional<std::string> expected;
  };
  // Both groups have the same path, so only the version decides which mounts may hold them.
  const CpuGroup v1{CgroupVersion::V1, "/user.slice"};
  const CpuGroup v2{CgroupVersion::V2, "/user.slice"};
  // This line lacks the text "- cgroup", so without a candidate the finder drops it before
  // parsing, although its mount point contains "cgroup".
  constexpr std::string_view kTmpfs =
      "24 18 0:20 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755";
  // The super options decide, not the directory's name: "cpu" is the last item there, after
  // "cpuacct".
  constexpr std::string_view kCpuV1 =
      "29 24 0:25 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:13 - cgroup "
      "cgroup rw,cpuacct,cpu";
  // Root "/" leaves the whole group path below it, so /user.slice ends up in
  // /sys/fs/cgroup/user.slice.
  constexpr std::string_view kUnified =
      "32 22 0:26 / /sys/fs/cgroup rw,relatime shared:9 - cgroup2 cgroup2 rw";
  // The mount's root as a process above its cgroup namespace's root sees it.
  constexpr std::string_view kUnifiedAboveNamespace =
      "29 22 0:26 /../../../.. /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime "
      "shared:4 - cgroup2 cgroup2 rw";
  // Its mount point cannot be decoded into a path, so the finder leaves the line before it asks
  // whether the mount covers the candidate.
  const std::string overlong_point =
      "33 22 0:27 / " + kOverlongPath + " rw - tmpfs tmpfs rw";
  // A root file system on LVM: its source holds a '-' near the line's end.
  constexpr std::string_view kLvmRoot =
      "60 1 253:0 / / rw,relatime shared:1 - xfs /dev/mapper/vg-root rw";
  // Mount points under /sys/fs/cgroup/ of a path's capacity, or near it.
  const std::string cgroup_dir = "/sys/fs/cgroup/";
  // The length must be at least the 15 bytes of cgroup_dir, or the unsigned subtraction wraps
  // around to a huge count.
  const auto mount_point_of_length = [&cgroup_dir](std::size_t length) {
    return cgroup_dir + std::string(length - cgroup_dir.size(), 'y');
  };
  const std::string longest_point_path =
      mount_point_of_length(PathText::CAPACITY);
  // Used with the group "/", whose part below the root is empty: the directory is the mount point
  // alone and fills the capacity exactly.
  const std::string longest_point =
      "33 22 0:27 / " + longest_point_path + " rw - cgroup2 cgroup2 rw";
  // One slash plus CAPACITY more is one byte too long, so the root is refused before its slashes
  // can be stripped.
  const std::string overlong_root = "33 22 0:27 /" +
                                    std::string(PathText::CAPACITY, '/') +
                                    " /sys/fs/cgroup rw - cgroup2 cgroup2 rw";
  // "\\040" decodes to one byte: the mount point is one byte too long.
  const std::string overlong_escaped_point =
      "33 22 0:27 / " + cgroup_dir + "\\040" +
      std::string(PathText::CAPACITY - cgroup_dir.size(), 'y') +
      " rw - cgroup2 cgroup2 rw";
  // The mount point fits, and with the group's path it is one byte too long.
  const std::string overlong_directory =
      "33 22 0:27 / " +
      mount_point_of_length(PathText::CAPACITY + 1 - v2.path.size()) +
      " rw - cgroup2 cgroup2 rw";
  // A mount hides the candidate when its mount point equals the candidate's first
  // mount_point_size_ bytes, here the 14 of "/sys/fs/cgroup"; "/sys/fs/cgroup/misc" and
  // "/sys/fs/cgroupfs" differ in length and hide nothing. A later mount elsewhere that also holds
  // the group replaces the candidate, as the row with two escaped points shows. In "among other
  // mounts" the first LVM line meets the text filter and the second, with a candidate found, is
  // parsed in full.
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
      // Any three-digit escape, not only a space, in either field.
      {"mount point escaping a tab, a line feed and a backslash",
       v2,
       {"45 32 0:40 / /sys/fs/cgroup/a\\011b\\012c\\134d rw - cgroup2 none rw"},
       "/sys/fs/cgroup/a\tb\nc\\d/user.slice"},
      {"root escaping a tab and a backslash",
       CpuGroup{CgroupVersion::V2, "/my\tpod\\x/app"},
       {"45 32 0:40 /my\\011pod\\134x /sys/fs/cgroup rw - cgroup2 cgroup2 rw"},
       "/sys/fs/cgroup/app"},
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
      {"hidden by a later mount of the hierarchy that does not hold the group",
       v2,
       {kUnified,
        "513 32 0:26 /system.slice /sys/fs/cgroup rw - cgroup2 "
        "cgroup2 rw"},
       std::nullopt},
      {"v1 hidden by a later cgroup mount of another controller",
       v1,
       {kTmpfs, kCpuV1,
        "40 29 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup "
        "rw,memory"},
       std::nullopt},
      {"escaped mount point hidden by a later mount there",
       v2,
       {"45 32 0:40 / /sys/fs/cgroup/cgroup\\040v2 rw - cgroup2 none rw",
        "46 45 0:41 / /sys/fs/cgroup/cgroup\\040v2 rw - tmpfs tmpfs rw"},
       std::nullopt},
      {"a later mount below the mount point hides nothing",
       v2,
       {kUnified, "40 32 0:50 / /sys/fs/cgroup/misc rw - tmpfs tmpfs rw"},
       "/sys/fs/cgroup/user.slice"},
      {"a later mount at a longer sibling point hides nothing",
       v2,
       {kUnified, "40 22 0:50 / /sys/fs/cgroupfs rw - tmpfs tmpfs rw"},
       "/sys/fs/cgroup/user.slice"},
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
    // The finder keeps a reference to the group rather than a copy; the group lives in the table,
    // which outlasts the finder.
    GroupDirectoryFinder finder(c.group);
    // One finder takes all lines of the row, since hiding and replacing depend on the state left
    // by earlier ones.
    for (std::string_view line : c.lines) finder.add_line(line);
    // The result is a view into the finder's own buffer, so it has to be compared while the finder
    // is still in scope.
    EXPECT_EQ(finder.result(), c.expected);
  }
}

}  // namespace
