// Tests of the CPU count: the rounding under a quota, the whole lookup over
// fixture trees modelled on real hosts and containers (their files damaged,
// at the reader's limits, failing or arriving late, and the system calls it
// may make), and the count of the running process.
#include "cpu_count.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child.hpp"
#include "line_reader.hpp"
#include "mount_namespace.hpp"
#include "quota_pair.hpp"
#include "read_faults.hpp"
#include "run_program.hpp"
#include "seccomp_filter.hpp"
#include "temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const std::string kDataDir = RACE_START_DATA_DIR;

// ---------------------------------------------------------------------------
// The count under a quota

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
    testing::Values(
        TreeCase{"v2-host", QuotaPair{150000, 100000}},
        // The group's own max counts, though its parent sets a quota.
        TreeCase{"v2-max", std::nullopt},
        // The parent group's cpu.max is not the group's own.
        TreeCase{"v2-parent-quota", std::nullopt},
        TreeCase{"v1-host", QuotaPair{50000, 100000}},
        // The group's own -1 counts, though its parent sets a quota.
        TreeCase{"v1-parent-quota", std::nullopt},
        // A current kernel's v1 text ends with the unified line,
        // though no cgroup2 is mounted.
        TreeCase{"v1-unified-line", QuotaPair{1234200000, 200000}},
        TreeCase{"hybrid-v1-cpu", QuotaPair{250000, 100000}},
        TreeCase{"hybrid-cpu-on-v2", QuotaPair{300000, 100000}},
        TreeCase{"docker-v2-subtree", QuotaPair{200000, 100000}},
        TreeCase{"docker-v1-subtree", QuotaPair{150000, 100000}},
        TreeCase{"k8s-v2-pod", QuotaPair{50000, 100000}},
        // cpu.max at the mount root belongs to an ancestor.
        TreeCase{"cgroupns-outside-root", std::nullopt},
        TreeCase{"cgroupns-group-above-root", QuotaPair{617200000, 100000}},
        // The group's directory bound over the whole hierarchy's
        // mount: the later line is the visible one.
        TreeCase{"v2-bound-group", QuotaPair{150000, 100000}},
        // Mounted inside the cgroup namespace: its root is the
        // process's own group.
        TreeCase{"v2-cgroupns-mount-inside", QuotaPair{250000, 100000}},
        TreeCase{"escaped-mount-point", QuotaPair{120000, 100000}},
        TreeCase{"prefix-not-component", std::nullopt},
        TreeCase{"hidden-mount", std::nullopt},
        // Every file ends without a line feed.
        TreeCase{"v2-no-last-line-feed", QuotaPair{150000, 100000}},
        // No /proc/self/cgroup: the mount's root is not taken for the
        // group, though it holds a cpu.max.
        TreeCase{"no-cgroup-file", std::nullopt},
        TreeCase{"no-such-layout", std::nullopt}),
    layout_test_name);

// A copy of a fixture tree in a fresh temporary directory, removed again at
// the end of the test. Given a `root_length`, the copy lies in directories
// below the temporary one, named so that its root's path has that length.
class TreeCopy {
 public:
  explicit TreeCopy(const std::string& layout, std::size_t root_length = 0)
      : root_(dir_.path().string()) {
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
  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const {
    return root_ + "/" + relative;
  }

 private:
  TempDir dir_;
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
    GTEST_SKIP() << "needs a user who is not root, as root reads files "
                    "whatever their mode: run the suite as an ordinary user";
  }
  TreeCopy tree(c.layout);
  ASSERT_FALSE(tree.root().empty());
  // The copy is intact, so any change below comes from the damage alone.
  ASSERT_EQ(as_pair(cgroup_cpu_quota(tree.root())), c.intact);

  const std::string file = tree.path(c.file);
  switch (c.damage) {
    case Damage::Contents: write_file(file, c.contents); break;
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
        // Trimmed, each text would be a valid value: only the size refuses
        // them.
        DamageCase{"CfsQuotaOverTheLargestSize", "v1-host", kV1Intact, kV1Quota,
                   Damage::Contents,
                   "50000" + std::string(MAX_QUOTA_FILE_SIZE - 4, '\n')},
        DamageCase{"CfsPeriodOverTheLargestSize", "v1-host", kV1Intact,
                   kV1Period, Damage::Contents,
                   "100000" + std::string(MAX_QUOTA_FILE_SIZE - 5, '\n')},
        DamageCase{"CgroupFileEmpty", "v2-host", kV2Intact, "proc/self/cgroup",
                   Damage::Contents, ""},
        DamageCase{"MountinfoMissing", "v2-host", kV2Intact,
                   "proc/self/mountinfo", Damage::Missing, ""},
        DamageCase{"MountinfoDirectory", "v1-host", kV1Intact,
                   "proc/self/mountinfo", Damage::Directory, ""}),
    damage_test_name);

// ---------------------------------------------------------------------------
// The lookup at the reader's limits

// Busy nodes list thousands of mounts, and an overlay root with many layers
// makes a single line longer than any small read buffer.
TEST(CgroupCpuQuota, FindsTheMountInALongMountinfo) {
  TreeCopy tree("v2-host");
  ASSERT_FALSE(tree.root().empty());
  const std::string path = tree.path("proc/self/mountinfo");
  const std::string original = read_file(path);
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
  write_file(path, mountinfo);
  EXPECT_EQ(as_pair(cgroup_cpu_quota(tree.root())), kV2Intact);
}

// A line longer than the reader's buffer is skipped whole. This one's text
// after its first LINE_BUFFER_SIZE bytes reads as a later cgroup2 mount over
// a group with another quota, so a reader that took that tail for a line of
// its own would report the other quota.
TEST(CgroupCpuQuota, SkipsTheWholeOfALineLongerThanTheBuffer) {
  TreeCopy tree("v2-host");
  ASSERT_FALSE(tree.root().empty());
  const std::string path = tree.path("proc/self/mountinfo");
  const std::string original = read_file(path);
  ASSERT_FALSE(original.empty());
  const fs::path other_group = tree.path(
      "sys/fs/cgroup/tail/user.slice/user-1000.slice/session-3.scope");
  fs::create_directories(other_group);
  write_file(other_group / "cpu.max", "50000 100000\n");
  auto quota_with_mountinfo = [&](const std::string& text) {
    write_file(path, text);
    return as_pair(cgroup_cpu_quota(tree.root()));
  };

  std::string head =
      "600 29 0:52 / /var/lib/docker/overlay2/m/merged rw,relatime - overlay "
      "overlay rw,lowerdir=";
  for (int layer = 0; head.size() < LINE_BUFFER_SIZE; ++layer) {
    head +=
        "/var/lib/docker/overlay2/l/" + std::to_string(100000 + layer) + ":";
  }
  head.resize(LINE_BUFFER_SIZE);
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

// A read error partway through /proc/self/cgroup or /proc/self/mountinfo
// makes the file unreadable, and so means no quota, even when the lines
// read before it name the group and its mount. Here the file is the
// layout's own followed by filler lines past the reader's buffer, so its
// first read brings all the layout's lines; the second read fails.
TEST(CgroupCpuQuota, AReadErrorAfterTheFirstLinesMeansNoQuota) {
  for (const char* file : {"/proc/self/cgroup", "/proc/self/mountinfo"}) {
    SCOPED_TRACE(file);
    TreeCopy tree("v2-host");
    ASSERT_FALSE(tree.root().empty());
    std::string text = read_file(tree.root() + file);
    ASSERT_FALSE(text.empty());
    ASSERT_LT(text.size(), LINE_BUFFER_SIZE);
    for (int i = 0; text.size() < 2 * LINE_BUFFER_SIZE; ++i) {
      text += "filler line " + std::to_string(i) + "\n";
    }
    write_file(tree.root() + file, text);
    // Nor does a quota file at the tree's root, which is no group's
    // directory here.
    write_file(tree.path("cpu.max"), "50000 100000\n");
    ASSERT_EQ(as_pair(cgroup_cpu_quota(tree.root())), kV2Intact);
    ArmedReadFaults second_read_fails(
        ReadFaults().on_file(file).failing(2, EIO));
    EXPECT_EQ(as_pair(cgroup_cpu_quota(tree.root())), std::nullopt);
    EXPECT_EQ(second_read_fails.failures(), 1);
  }
}

// A quota file whose read fails is unreadable, and so means no quota, even
// when a read before the failure brought its whole text: the first read
// takes the file, and the second, which would find its end, fails.
TEST(CgroupCpuQuota, AReadErrorInAQuotaFileMeansNoQuota) {
  struct Case {
    const char* layout;
    std::optional<QuotaPair> intact;
    const char* file;
  };
  for (const Case& c : {Case{"v2-host", kV2Intact, "/cpu.max"},
                        Case{"v1-host", kV1Intact, "/cpu.cfs_quota_us"},
                        Case{"v1-host", kV1Intact, "/cpu.cfs_period_us"}}) {
    SCOPED_TRACE(c.file);
    const std::string root = kDataDir + "/" + c.layout;
    ASSERT_EQ(as_pair(cgroup_cpu_quota(root)), c.intact);
    ArmedReadFaults second_read_fails(
        ReadFaults().on_file(c.file).failing(2, EIO));
    EXPECT_EQ(as_pair(cgroup_cpu_quota(root)), std::nullopt);
    EXPECT_EQ(second_read_fails.failures(), 1);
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
// The lookup's system calls: budgets, interrupted reads, files that arrive late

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
  if (writer == 0) _exit(die_with_parent(reader) && feed(reader) ? 0 : 1);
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
  const std::string text = read_file(fifo);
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
      // The flags' access mode and O_CREAT: an open for reading only.
      auto reading = [](unsigned flags_argument) {
        return ArgumentMatch{flags_argument, O_RDONLY, O_ACCMODE | O_CREAT};
      };
      std::vector<SyscallFailure> opens = {{.number = SYS_openat,
                                            .kill_process = true,
                                            .arguments = {reading(2)}}};
#ifdef SYS_open
      opens.push_back({.number = SYS_open,
                       .kill_process = true,
                       .arguments = {reading(1)}});
#endif
      if (!fail_syscalls(opens)) _exit(2);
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
      const ArgumentMatch on_no_descriptor{0, 0xffffffff};
      if (!fail_syscalls({{.number = SYS_read,
                           .kill_process = true,
                           .arguments = {on_no_descriptor}}})) {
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
    write_file(tree.path(kV1Quota), c.quota);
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

// ---------------------------------------------------------------------------
// The system query

// What logical_cpu_count returned in a child process after a set-up there,
// or why the set-up cannot be done here.
struct ChildCount {
  std::optional<std::uint64_t> count;  // nothing when refused or failed
  std::string refused;                 // what the set-up returned
};

// Runs `setup` in a child process, then logical_cpu_count. The set-up
// returns "" when it is done, or why it cannot be done here (the test is
// then skipped); it ends the child with a status other than 0 when it
// fails (the test then fails).
ChildCount count_in_child(const std::function<std::string()>& setup) {
  const ChildReport child = run_in_child([&](int report_fd) {
    const std::string refused = setup();
    if (!refused.empty()) refuse(report_fd, refused);
    const std::uint64_t count = logical_cpu_count();
    return write(report_fd, &count, sizeof count) == sizeof count ? 0 : 1;
  });
  if (child.refused) return {{}, child.sent};
  std::uint64_t count = 0;
  if (child.sent.size() != sizeof count) {
    ADD_FAILURE() << "the child sent " << child.sent.size() << " bytes";
    return {};
  }
  std::memcpy(&count, child.sent.data(), sizeof count);
  return {count, ""};
}

// In a child: a mount namespace of its own (see mount_namespace.hpp), where
// `online_file` is the list of online CPUs. "" when done, else why not.
std::string own_online_list(const MountNamespace& ns,
                            const std::string& online_file) {
  const NamespaceRefusal refusal = ns.enter();
  if (refusal.step != nullptr) return describe(refusal);
  if (!bind_online_list(online_file.c_str())) {
    return "bind-mounting " + online_file + " over " + CPU_ONLINE_LIST + ": " +
           std::strerror(errno);
  }
  return "";
}

// In a child: the calls of `failures` fail from now on. "" when done, else
// why not.
std::string failing(const std::vector<SyscallFailure>& failures) {
  if (fail_syscalls(failures)) return "";
  return std::string(SECCOMP_REFUSED) + ": " + std::strerror(errno);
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

// Ends a child whose affinity mask could not be set: a fault, not a
// refusal, as the mask holds only CPUs the process may use.
void set_affinity_or_exit(const std::vector<int>& cpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int cpu : cpus) CPU_SET(static_cast<std::size_t>(cpu), &mask);
  if (sched_setaffinity(0, sizeof mask, &mask) != 0) _exit(3);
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
    const ChildCount child = count_in_child([&] {
      set_affinity_or_exit(mask);
      return std::string();
    });
    ASSERT_EQ(child.refused, "");
    ASSERT_TRUE(child.count.has_value());
    EXPECT_EQ(*child.count, under_own_quota(mask.size()));
  }
}

// When the affinity query fails, the online count counts instead, however
// large, and even with a mask of one CPU. The child sees an online list of
// its own through a bind mount in a mount namespace of its own. The query
// over 1024 bits is refused, as a filter refuses it (EPERM) or as a kernel
// with more possible CPUs than that does (EINVAL); a query of a larger mask
// would still be answered, with the mask of one CPU.
TEST(LogicalCpuCount, FallsBackToTheOnlineCountWhenTheAffinityQueryFails) {
  const TempDir scratch;
  const std::string online_file = scratch.path() / "online";
  const MountNamespace ns;
  struct Case {
    const char* online;
    int error;
    std::uint64_t expected;
  };
  for (const Case& c :
       {Case{"0-6171\n", EPERM, 6172}, Case{"0-1\n", EPERM, 2},
        Case{"0\n", EPERM, 1},
        // CPUs taken offline leave gaps in the list.
        Case{"0-3,5,7-9\n", EPERM, 8}, Case{"0-6171\n", EINVAL, 6172}}) {
    SCOPED_TRACE(testing::Message()
                 << "query refused with " << strerror(c.error) << ", online "
                 << c.online);
    write_file(online_file, c.online);
    const ChildCount child = count_in_child([&] {
      const std::string refused = own_online_list(ns, online_file);
      if (!refused.empty()) return refused;
      set_affinity_or_exit({allowed_cpus().front()});
      return failing({{.number = SYS_sched_getaffinity,
                       .error = c.error,
                       .arguments = {{.index = 1, .value = 1024 / 8}}}});
    });
    if (!child.refused.empty()) GTEST_SKIP() << child.refused;
    ASSERT_TRUE(child.count.has_value());
    EXPECT_EQ(*child.count, under_own_quota(c.expected));
  }
}

// The mask that sched_getaffinity reports to this executable, which is
// linked with -Wl,--wrap=sched_getaffinity; while null, the real one.
const cpu_set_t* reported_affinity = nullptr;

}  // namespace

extern "C" int __real_sched_getaffinity(pid_t pid, std::size_t size,
                                        cpu_set_t* mask);
extern "C" int __wrap_sched_getaffinity(pid_t pid, std::size_t size,
                                        cpu_set_t* mask) {
  if (reported_affinity == nullptr) {
    return __real_sched_getaffinity(pid, size, mask);
  }
  std::memcpy(mask, reported_affinity,
              std::min(size, sizeof *reported_affinity));
  return 0;
}

namespace {

// A large machine's mask holds CPUs far beyond the first 64, up to the
// 1024th: every word of the mask counts, the last bit of the last included.
// The masks come through the wrapped query, as no machine here has such
// CPUs.
TEST(LogicalCpuCount, CountsCpusInEveryWordOfTheMask) {
  struct Case {
    const char* name;
    std::vector<int> cpus;
  };
  std::vector<int> all(CPU_SETSIZE);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) all[cpu] = cpu;
  const Case cases[] = {
      {"first CPU only", {0}},
      {"first of the second word", {0, 64}},
      {"last CPU only", {1023}},
      {"one in each half", {5, 600}},
      {"spread over the mask", {1, 63, 64, 127, 500, 511, 512, 1000, 1023}},
      {"all 1024", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu : c.cpus) CPU_SET(static_cast<std::size_t>(cpu), &mask);
    reported_affinity = &mask;
    const std::uint64_t count = logical_cpu_count();
    reported_affinity = nullptr;
    EXPECT_EQ(count, under_own_quota(c.cpus.size()));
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
  const ChildCount child = count_in_child([] {
    return failing({{.number = SYS_sched_getaffinity,
                     .kill_process = true,
                     .arguments = {{.index = 1,
                                    .value = 1024 / 8,
                                    .test = ArgumentMatch::Test::NotEqual}}}});
  });
  if (!child.refused.empty()) GTEST_SKIP() << child.refused;
  ASSERT_TRUE(child.count.has_value());
  EXPECT_EQ(*child.count, under_own_quota(allowed_cpus().size()));
}

// The online count as the C library reports it can be below 1: an online
// list of 2^31 CPUs overflows its int to a negative count. The fallback
// raises it to 1 rather than taking it for a huge count.
TEST(LogicalCpuCount, RaisesAnOnlineCountBelowOneToOne) {
  const TempDir scratch;
  const std::string online_file = scratch.path() / "online";
  write_file(online_file, "0-2147483647\n");
  const MountNamespace ns;
  const ChildCount child = count_in_child([&] {
    const std::string refused = own_online_list(ns, online_file);
    if (!refused.empty()) return refused;
    // The case arises only where the library reports the list below 1.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online >= 1) {
      return "the C library counts the online list 0-2147483647 as " +
             std::to_string(online) +
             " CPUs; the case needs one whose count of it drops below 1";
    }
    return failing({{SYS_sched_getaffinity, EPERM}});
  });
  if (!child.refused.empty()) GTEST_SKIP() << child.refused;
  ASSERT_TRUE(child.count.has_value());
  EXPECT_EQ(*child.count, 1u);
}

}  // namespace
