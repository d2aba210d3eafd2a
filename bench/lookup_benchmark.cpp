// The CPU quota lookup over generated /proc/self/cgroup and
// /proc/self/mountinfo files of 10, 1,000 and 100,000 lines each, beside a
// baseline that only opens and reads the same files and counts their line
// feeds. After the timings a table gives the time per line, the ratio to the
// baseline, and the lookup's memory: its heap blocks, counted through a
// wrapped malloc, and its resident pages, measured in a fresh process.
//
// Usage: lookup_benchmark [Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpu_count.hpp"
#include "line_reader.hpp"

extern char** environ;

namespace {

constexpr std::array<std::int64_t, 3> LINE_COUNTS = {10, 1000, 100000};

// The process's group, as a Kubernetes node running containerd shows it.
constexpr const char* GROUP_PATH =
    "/kubepods.slice/kubepods-burstable.slice/"
    "kubepods-burstable-pod5f3c2a1e_9b7d_4c2e_8f1a_6d0b3e7c9a24.slice/"
    "cri-containerd-"
    "4b1f0c9e7d2a5b8c3e6f1a4d7b0c9e2f5a8d1b4c7e0f3a6d9b2c5e8f1a4d7b0c.scope";
constexpr std::uint64_t QUOTA = 150000;
constexpr std::uint64_t PERIOD = 100000;

// A small deterministic generator for the ids and hashes of the lines.
class SplitMix {
 public:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::string hex(std::size_t digits) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    while (out.size() < digits) {
      std::uint64_t bits = next();
      for (int i = 0; i < 16 && out.size() < digits; ++i, bits >>= 4) {
        out += DIGITS[bits & 15];
      }
    }
    return out;
  }

 private:
  std::uint64_t state_ = 0x2545f4914f6cdd1dULL;
};

// /proc/self/cgroup of a hybrid host: `lines - 1` hierarchies without the
// cpu controller (named ones, and cpuset and cpuacct alone, which must not
// match "cpu"), then the v2 line with the group.
std::string cgroup_text(std::int64_t lines) {
  static constexpr const char* CONTROLLERS[] = {
      "pids",    "memory",           "blkio",      "devices",
      "freezer", "net_cls,net_prio", "perf_event", "hugetlb",
      "cpuset",  "cpuacct",          "rdma",       "misc"};
  std::string text;
  for (std::int64_t id = lines - 1; id >= 1; --id) {
    text += std::to_string(id);
    if (id % 4 == 0) {
      text += ":name=systemd-";
      text += std::to_string(id);
      text += ":/user.slice/user-1000.slice/session-";
      text += std::to_string(id % 97);
      text += ".scope\n";
    } else {
      text += ':';
      text += CONTROLLERS[id % 12];
      text += ":/system.slice/containerd.service\n";
    }
  }
  text += "0::";
  text += GROUP_PATH;
  text += '\n';
  return text;
}

// One mountinfo line of the kinds a busy container host has: projected
// volumes, overlay root filesystems, sandbox shm mounts, and a disk whose
// mount point holds escaped spaces and optional fields.
std::string filler_mount(std::int64_t id, SplitMix& random) {
  std::string n = std::to_string(id);
  switch (id % 4) {
    case 0:
      return n + " 29 0:" + n + " / /var/lib/kubelet/pods/" + random.hex(8) +
             "-" + random.hex(4) + "-" + random.hex(4) + "-" + random.hex(4) +
             "-" + random.hex(12) +
             "/volumes/kubernetes.io~projected/kube-api-access-" +
             random.hex(5) + " rw,relatime shared:" + n +
             " - tmpfs tmpfs rw,size=3956452k,inode64\n";
    case 1: {
      std::string snapshots =
          "/var/lib/containerd/io.containerd.snapshotter.v1.overlayfs/"
          "snapshots/";
      return n + " 1 0:" + n +
             " / /run/containerd/io.containerd.runtime.v2.task/k8s.io/" +
             random.hex(64) + "/rootfs rw,relatime shared:" + n +
             " - overlay overlay rw,lowerdir=" + snapshots +
             std::to_string(id) + "/fs:" + snapshots + std::to_string(id + 1) +
             "/fs,upperdir=" + snapshots + std::to_string(id + 2) +
             "/fs,workdir=" + snapshots + std::to_string(id + 2) + "/work\n";
    }
    case 2:
      return n + " 1 0:" + n +
             " / /run/containerd/io.containerd.grpc.v1.cri/sandboxes/" +
             random.hex(64) +
             "/shm rw,nosuid,nodev,noexec,relatime shared:" + n +
             " - tmpfs shm rw,size=65536k,inode64\n";
    default:
      return n + " 27 8:1 /srv/share\\040" + n +
             " /media/backup\\040disk\\040" + n + " rw,relatime shared:" + n +
             " master:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";
  }
}

// /proc/self/mountinfo with `lines` lines: filler mounts, the cgroup2 mount
// second to last, and a user's runtime directory after it.
std::string mountinfo_text(std::int64_t lines) {
  SplitMix random;
  std::string text;
  for (std::int64_t id = 30; id < 30 + lines - 2; ++id) {
    text += filler_mount(id, random);
  }
  std::string id = std::to_string(30 + lines);
  text += id +
          " 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 "
          "- cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot\n";
  text += std::to_string(31 + lines) + " 25 0:" + id +
          " / /run/user/1000 rw,nosuid,nodev,relatime shared:" + id +
          " - tmpfs tmpfs "
          "rw,size=791288k,nr_inodes=197822,mode=700,uid=1000,gid=1000,"
          "inode64\n";
  return text;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) {
    std::fprintf(stderr, "lookup_benchmark: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

struct Fixture {
  std::string root;
  std::int64_t lines_per_file = 0;
  std::int64_t lines = 0;  // in all the files the lookup reads
  std::int64_t bytes = 0;
};

std::map<std::int64_t, Fixture> fixtures;

Fixture make_fixture(const std::filesystem::path& base, std::int64_t lines) {
  Fixture fixture;
  std::filesystem::path root = base / ("lines-" + std::to_string(lines));
  fixture.root = root.string();
  fixture.lines_per_file = lines;
  std::string cgroup = cgroup_text(lines);
  std::string mountinfo = mountinfo_text(lines);
  std::string cpu_max =
      std::to_string(QUOTA) + " " + std::to_string(PERIOD) + "\n";
  write_file(root / "proc/self/cgroup", cgroup);
  write_file(root / "proc/self/mountinfo", mountinfo);
  write_file(root / ("sys/fs/cgroup" + std::string(GROUP_PATH)) / "cpu.max",
             cpu_max);
  fixture.lines = 2 * lines + 1;
  fixture.bytes = static_cast<std::int64_t>(cgroup.size() + mountinfo.size() +
                                            cpu_max.size());
  return fixture;
}

// The baseline: open each file the lookup reads, read it through a buffer of
// the lookup's size, and count its line feeds.
std::int64_t count_line_feeds(const std::string& root) {
  static const std::string FILES[] = {
      "/proc/self/cgroup", "/proc/self/mountinfo",
      "/sys/fs/cgroup" + std::string(GROUP_PATH) + "/cpu.max"};
  std::int64_t count = 0;
  char buffer[LINE_BUFFER_SIZE];
  for (const std::string& file : FILES) {
    int fd = ::open((root + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const char* at = buffer;
      const char* end = buffer + n;
      while ((at = static_cast<const char*>(std::memchr(
                  at, '\n', static_cast<std::size_t>(end - at)))) != nullptr) {
        ++count;
        ++at;
      }
    }
    ::close(fd);
  }
  return count;
}

// Counts the heap blocks the program's global operator new (fatal.cpp, linked
// in from the core library) takes from malloc. The link wraps malloc, free
// and aligned_alloc for this executable's own objects (bench/CMakeLists.txt),
// and every operator new of the process, the shared libraries' included,
// binds to the one in the executable. Sizes are the usable sizes of the
// blocks. Counting is on only around one lookup at a time.
struct HeapCount {
  bool on = false;
  std::int64_t allocations = 0;
  std::int64_t live = 0;  // bytes, relative to the start of counting
  std::int64_t peak = 0;
};
HeapCount heap_count;

}  // namespace

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
void __real_free(void* block);

static void count_allocation(void* block) {
  if (block == nullptr || !heap_count.on) return;
  ++heap_count.allocations;
  heap_count.live += static_cast<std::int64_t>(malloc_usable_size(block));
  heap_count.peak = std::max(heap_count.peak, heap_count.live);
}

void* __wrap_malloc(std::size_t size) {
  void* block = __real_malloc(size);
  count_allocation(block);
  return block;
}

void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
  void* block = __real_aligned_alloc(alignment, size);
  count_allocation(block);
  return block;
}

void __wrap_free(void* block) {
  if (block != nullptr && heap_count.on) {
    heap_count.live -= static_cast<std::int64_t>(malloc_usable_size(block));
  }
  __real_free(block);
}
}

namespace {

struct HeapFigures {
  std::int64_t allocations;
  std::int64_t peak_bytes;
  std::int64_t retained_bytes;  // still allocated after the lookup
};

// Whether allocations reach the wrapped malloc: false when the core
// library's operator new is not the one linked in.
bool heap_counting_works() {
  heap_count = HeapCount{true};
  void* block = ::operator new(100);
  benchmark::DoNotOptimize(block);
  ::operator delete(block);
  bool works = heap_count.allocations == 1 && heap_count.live == 0;
  heap_count = HeapCount{};
  return works;
}

std::optional<HeapFigures> count_lookup_heap(const Fixture& fixture) {
  static const bool works = heap_counting_works();
  if (!works) return std::nullopt;
  heap_count = HeapCount{true};
  std::optional<CpuQuota> quota = cgroup_cpu_quota(fixture.root);
  HeapCount counted = heap_count;
  heap_count = HeapCount{};
  benchmark::DoNotOptimize(quota);
  return HeapFigures{counted.allocations, counted.peak, counted.live};
}

void set_counters(benchmark::State& state, const Fixture& fixture) {
  state.SetBytesProcessed(state.iterations() * fixture.bytes);
  state.counters["lines"] = static_cast<double>(fixture.lines);
  state.counters["time/line"] =
      benchmark::Counter(static_cast<double>(fixture.lines),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

void BM_Lookup(benchmark::State& state) {
  const Fixture& fixture = fixtures.at(state.range(0));
  for (auto _ : state) {
    std::optional<CpuQuota> quota = cgroup_cpu_quota(fixture.root);
    benchmark::DoNotOptimize(quota);
  }
  set_counters(state, fixture);
  // One more lookup, after the timed loop, with its heap blocks counted.
  if (std::optional<HeapFigures> heap = count_lookup_heap(fixture)) {
    state.counters["allocs"] = static_cast<double>(heap->allocations);
    state.counters["heap_peak"] = benchmark::Counter(
        static_cast<double>(heap->peak_bytes), benchmark::Counter::kDefaults,
        benchmark::Counter::kIs1024);
  }
}

void BM_NewlineBaseline(benchmark::State& state) {
  const Fixture& fixture = fixtures.at(state.range(0));
  for (auto _ : state) {
    std::int64_t count = count_line_feeds(fixture.root);
    benchmark::DoNotOptimize(count);
  }
  set_counters(state, fixture);
}

void register_benchmarks() {
  for (auto* family :
       {benchmark::RegisterBenchmark("lookup", BM_Lookup),
        benchmark::RegisterBenchmark("newline_baseline", BM_NewlineBaseline)}) {
    for (std::int64_t lines : LINE_COUNTS) family->Arg(lines);
    family->Unit(benchmark::kMicrosecond);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle]
                                : (values[middle - 1] + values[middle]) / 2;
}

// The console table, plus the CPU time (user and system) per iteration of
// every run for the summary, as the counters use it: the median over
// repetitions when there are several.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  explicit RecordingReporter(OutputOptions options)
      : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      double seconds = run.GetAdjustedCPUTime() /
                       benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Iteration) {
        samples_[run.run_name.str()].push_back(seconds);
      } else if (run.aggregate_name == "median") {
        medians_[run.run_name.str()] = seconds;
      }
    }
    ConsoleReporter::ReportRuns(reports);
  }

  std::optional<double> seconds_per_iteration(const std::string& name) const {
    if (auto found = medians_.find(name); found != medians_.end()) {
      return found->second;
    }
    if (auto found = samples_.find(name); found != samples_.end()) {
      return median(found->second);
    }
    return std::nullopt;
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, double> medians_;
};

long status_kib(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      value = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return value;
}

// Runs in a fresh process started by resident_growth_kib: one lookup, and
// the growth of VmHWM, the peak resident set, over it. Free heap pages are
// first handed back (malloc_trim) and the peak reset to the current resident
// set (/proc/self/clear_refs, "5"), so every page the lookup touches anew,
// heap, stack or mapped file, counts. Prints the growth in KiB.
int memory_probe(const std::string& root) {
  malloc_trim(0);
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  bool reset = fd >= 0 && ::write(fd, "5", 1) == 1;
  if (fd >= 0) ::close(fd);
  if (!reset) {
    std::fprintf(stderr,
                 "lookup_benchmark: cannot reset the peak resident "
                 "set through /proc/self/clear_refs\n");
    return 1;
  }
  long before = status_kib("VmHWM");
  std::optional<CpuQuota> quota = cgroup_cpu_quota(root);
  long after = status_kib("VmHWM");
  benchmark::DoNotOptimize(quota);
  if (!quota || quota->quota != QUOTA || quota->period != PERIOD ||
      before < 0 || after < 0) {
    return 1;
  }
  std::printf("%ld\n", after - before);
  return 0;
}

// Starts this executable again in probe mode for the fixture, so the lookup
// runs in a process that has done nothing else yet.
std::optional<long> resident_growth_kib(const Fixture& fixture) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string self = "/proc/self/exe";
  std::string flag = "--memory-probe";
  char* argv[] = {self.data(), flag.data(),
                  const_cast<char*>(fixture.root.c_str()), nullptr};
  pid_t pid;
  int spawned =
      posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  long kib = 0;
  if (std::sscanf(output.c_str(), "%ld", &kib) != 1 || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return kib;
}

std::string format(const char* pattern, double value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

void print_summary(const RecordingReporter& reporter) {
  std::printf(
      "\nlookup: CPU time per line read (cgroup + mountinfo + cpu.max lines), "
      "and ratio to the newline baseline;\n"
      "memory of one lookup: resident = growth of the peak resident set in a "
      "fresh process,\n"
      "allocs / heap peak / retained = heap blocks, peak live heap bytes and "
      "bytes left allocated after it.\n\n");
  std::printf("%10s %8s %10s %12s %6s %9s %7s %10s %9s\n", "lines/file",
              "lines", "lookup ns", "baseline ns", "ratio", "resident",
              "allocs", "heap peak", "retained");
  for (std::int64_t lines : LINE_COUNTS) {
    const Fixture& fixture = fixtures.at(lines);
    std::string arg = "/";
    arg += std::to_string(lines);
    std::optional<double> lookup =
        reporter.seconds_per_iteration("lookup" + arg);
    std::optional<double> baseline =
        reporter.seconds_per_iteration("newline_baseline" + arg);
    double per_line = 1e9 / static_cast<double>(fixture.lines);
    std::string lookup_text = lookup ? format("%.1f", *lookup * per_line) : "-";
    std::string baseline_text =
        baseline ? format("%.1f", *baseline * per_line) : "-";
    std::string ratio_text = lookup && baseline && *baseline > 0
                                 ? format("%.2f", *lookup / *baseline)
                                 : "-";
    std::optional<long> resident = resident_growth_kib(fixture);
    std::string resident_text =
        resident ? std::to_string(*resident) + " KiB" : "failed";
    std::optional<HeapFigures> heap = count_lookup_heap(fixture);
    std::string allocs_text = heap ? std::to_string(heap->allocations) : "-";
    std::string peak_text =
        heap ? std::to_string(heap->peak_bytes) + " B" : "-";
    std::string retained_text =
        heap ? std::to_string(heap->retained_bytes) + " B" : "-";
    std::printf("%10lld %8lld %10s %12s %6s %9s %7s %10s %9s\n",
                static_cast<long long>(lines),
                static_cast<long long>(fixture.lines), lookup_text.c_str(),
                baseline_text.c_str(), ratio_text.c_str(),
                resident_text.c_str(), allocs_text.c_str(), peak_text.c_str(),
                retained_text.c_str());
  }
  if (!count_lookup_heap(fixtures.begin()->second)) {
    std::printf(
        "\nheap counting is unavailable: operator new does not reach "
        "the wrapped malloc\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--memory-probe") == 0) {
    return memory_probe(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
      "/race-start-lookup-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("lookup_benchmark: mkdtemp");
    return 1;
  }
  std::filesystem::path base = pattern;
  int status = 0;
  for (std::int64_t lines : LINE_COUNTS) {
    Fixture fixture = make_fixture(base, lines);
    std::optional<CpuQuota> quota = cgroup_cpu_quota(fixture.root);
    std::int64_t line_feeds = count_line_feeds(fixture.root);
    if (!quota || quota->quota != QUOTA || quota->period != PERIOD ||
        line_feeds != fixture.lines) {
      std::fprintf(stderr,
                   "lookup_benchmark: the %lld-line fixture does not give the "
                   "expected quota (%s) or line count (%lld of %lld)\n",
                   static_cast<long long>(lines), quota ? "wrong" : "none",
                   static_cast<long long>(line_feeds),
                   static_cast<long long>(fixture.lines));
      status = 1;
    }
    fixtures.emplace(lines, fixture);
  }
  if (status == 0) {
    register_benchmarks();
    RecordingReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter);
  }
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return status;
}
