#include "cpu_count.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

// A file descriptor closed when its owner's scope ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(const char* path)
      : fd_(path == nullptr ? -1 : ::open(path, O_RDONLY | O_CLOEXEC)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// read(2), repeated when a signal interrupts it.
ssize_t read_some(int fd, char* into, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads a file line by line through a fixed buffer, so memory stays the same
// however long the file is (a node can have tens of thousands of mounts).
// A line longer than the buffer is skipped whole.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed, or nothing at the end of the file
  // or after a read error.
  std::optional<std::string_view> next() {
    for (;;) {
      const char* start = buffer_ + start_;
      const void* line_feed = std::memchr(start, '\n', end_ - start_);
      if (line_feed != nullptr) {
        const char* end = static_cast<const char*>(line_feed);
        start_ = static_cast<std::size_t>(end - buffer_) + 1;
        if (skipping_) {
          skipping_ = false;
          continue;
        }
        return std::string_view(start, static_cast<std::size_t>(end - start));
      }
      if (at_end_) {
        if (start_ == end_ || skipping_) return std::nullopt;
        std::string_view last(start, end_ - start_);
        start_ = end_;
        return last;
      }
      if (start_ < end_) std::memmove(buffer_, start, end_ - start_);
      end_ -= start_;
      start_ = 0;
      if (end_ == sizeof buffer_) {
        skipping_ = true;
        end_ = 0;
      }
      ssize_t n = read_some(fd_, buffer_ + end_, sizeof buffer_ - end_);
      if (n < 0) {
        failed_ = true;
        return std::nullopt;
      }
      if (n == 0) at_end_ = true;
      end_ += static_cast<std::size_t>(n);
    }
  }

  bool failed() const { return failed_; }

 private:
  int fd_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool skipping_ = false;
  bool failed_ = false;
  char buffer_[8192];
};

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

// Feeds every line of the file at `path` to `sink`; false when the file
// cannot be opened or read.
template <typename Sink>
bool for_each_line(const char* path, Sink&& sink) {
  FileDescriptor file(path);
  if (file.get() < 0) return false;
  LineReader reader(file.get());
  while (std::optional<std::string_view> line = reader.next()) sink(*line);
  return !reader.failed();
}

// Quota files hold a few dozen bytes; one of more than 128 is malformed.
struct SmallFile {
  char bytes[129];  // a byte more, which only a larger file fills
  std::size_t length;
  std::string_view view() const { return {bytes, length}; }
};

// The whole of a small file, or nothing when it is missing, unreadable (a
// directory included) or larger than 128 bytes.
std::optional<SmallFile> read_small_file(const char* path) {
  FileDescriptor file(path);
  if (file.get() < 0) return std::nullopt;
  SmallFile contents;
  contents.length = 0;
  for (;;) {
    std::size_t room = sizeof contents.bytes - contents.length;
    if (room == 0) return std::nullopt;  // more than 128 bytes
    ssize_t n = read_some(file.get(), contents.bytes + contents.length, room);
    if (n < 0) return std::nullopt;
    if (n == 0) return contents;
    contents.length += static_cast<std::size_t>(n);
  }
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Splits off the text before the first `separator`; the rest follows it.
std::string_view take_until(std::string_view& text, char separator) {
  std::size_t at = std::min(text.find(separator), text.size());
  std::string_view head(text.data(), at);
  text.remove_prefix(at == text.size() ? at : at + 1);
  return head;
}

// Byte-wise equality of two short texts. A plain loop: string_view's ==
// calls memcmp, whose first call costs a symbol lookup larger than every
// comparison a run makes.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether `needle` occurs in `text`, with the same care for memcmp.
bool contains(std::string_view text, std::string_view needle) {
  while (text.size() >= needle.size()) {
    const void* first = std::memchr(text.data(), needle.front(),
                                    text.size() - needle.size() + 1);
    if (first == nullptr) return false;
    text.remove_prefix(static_cast<std::size_t>(
        static_cast<const char*>(first) - text.data()));
    if (same_text({text.data(), needle.size()}, needle)) return true;
    text.remove_prefix(1);
  }
  return false;
}

std::optional<CpuQuota> make_quota(std::optional<std::uint64_t> quota,
                                   std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return CpuQuota{*quota, *period};
}

}  // namespace

std::optional<std::uint64_t> parse_quota_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<CpuQuota> quota_from_cpu_max(std::string_view text) {
  std::string_view line = take_until(text, '\n');
  std::string_view fields[2];
  for (std::string_view& field : fields) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    field = take_until(line, ' ');
  }
  // "max" fails to parse, which is what an unlimited quota means.
  return make_quota(parse_quota_value(fields[0]), parse_quota_value(fields[1]));
}

std::optional<CpuQuota> quota_from_cfs(std::string_view quota_text,
                                       std::string_view period_text) {
  // -1, the unlimited quota, fails to parse as unsigned.
  return make_quota(parse_quota_value(trim(quota_text)),
                    parse_quota_value(trim(period_text)));
}

std::uint64_t cpus_under_quota(std::uint64_t base,
                               std::optional<CpuQuota> quota) {
  if (!quota) return base;
  // A partial CPU still needs a whole one to run on, so round up. Divide
  // first: quota + period - 1 could overflow.
  std::uint64_t cpus = quota->quota / quota->period +
                       (quota->quota % quota->period != 0 ? 1 : 0);
  return std::min(cpus, base);
}

std::optional<CgroupLine> parse_cgroup_line(std::string_view line) {
  std::size_t first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The path is everything after the second colon, colons included.
  const char* text = line.data();
  return CgroupLine{{text, first},
                    {text + first + 1, second - first - 1},
                    {text + second + 1, line.size() - second - 1}};
}

bool lists_item(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    if (same_text(take_until(list, ','), name)) return true;
  }
  return false;
}

std::optional<MountInfoLine> parse_mountinfo_line(std::string_view line) {
  // "id parent major:minor root mount-point options [optional...] - type
  // source super-options". Spaces inside fields are escaped, so splitting
  // on spaces is safe.
  std::string_view fields[6];
  for (std::string_view& field : fields) {
    if (line.empty()) return std::nullopt;
    field = take_until(line, ' ');
  }
  for (;;) {
    if (line.empty()) return std::nullopt;
    if (take_until(line, ' ') == "-") break;
  }
  std::string_view after[3];  // type, source, super options
  for (std::string_view& field : after) {
    if (line.empty()) return std::nullopt;
    field = take_until(line, ' ');
  }
  std::string_view fs_type = after[0];
  std::string_view super_options = after[2];
  if (fs_type.empty()) return std::nullopt;
  return MountInfoLine{fields[3], fields[4], fs_type, super_options};
}

namespace {

// Decodes `field` into `out`; false when it does not fit.
bool unescape_into(PathText& out, std::string_view field) {
  out.clear();
  for (std::size_t i = 0; i < field.size(); ++i) {
    auto is_octal = [&](std::size_t k) {
      return k < field.size() && field[k] >= '0' && field[k] <= '7';
    };
    char c = field[i];
    if (c == '\\' && is_octal(i + 1) && is_octal(i + 2) && is_octal(i + 3)) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                  (field[i + 3] - '0');
      if (value <= 0xFF) {
        c = static_cast<char>(value);
        i += 3;
      }
    }
    if (!out.push_back(c)) return false;
  }
  return true;
}

// The decoded field (the field itself when it holds no escape), or nothing
// when it is too long for a path.
std::optional<std::string_view> decoded(std::string_view field,
                                        PathText& scratch) {
  if (field.find('\\') == std::string_view::npos) {
    if (field.size() > PathText::CAPACITY) return std::nullopt;
    return field;
  }
  if (!unescape_into(scratch, field)) return std::nullopt;
  return scratch.view();
}

}  // namespace

std::optional<PathText> unescape_mount_field(std::string_view field) {
  PathText out;
  if (!unescape_into(out, field)) return std::nullopt;
  return out;
}

namespace {

bool has_parent_component(std::string_view path) {
  while (!path.empty()) {
    if (take_until(path, '/') == "..") return true;
  }
  return false;
}

// The component after the leading '/' of `path`; `path` moves on to the
// '/' that follows it, or to its end.
std::string_view next_component(std::string_view& path) {
  path.remove_prefix(1);
  std::size_t end = std::min(path.find('/'), path.size());
  std::string_view component(path.data(), end);
  path.remove_prefix(end);
  return component;
}

}  // namespace

std::optional<std::string_view> path_below_root(std::string_view root,
                                                std::string_view path) {
  if (path.empty() || path.front() != '/' || root.empty() ||
      root.front() != '/') {
    return std::nullopt;
  }
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root == "/") root = {};
  // Above a cgroup namespace's root both texts climb with ".." steps:
  // "/../../x" lies in a mount whose root is "/../..". So every component
  // of the root, ".." included, must begin the path.
  std::string_view below = path;
  while (!root.empty()) {
    if (below.empty() ||
        !same_text(next_component(root), next_component(below))) {
      return std::nullopt;
    }
  }
  // What follows must stay inside the mount: "/.." under "/" does not.
  if (has_parent_component(below)) return std::nullopt;
  return below == "/" ? std::string_view() : below;
}

void CpuGroupFinder::add_line(std::string_view line) {
  std::optional<CgroupLine> entry = parse_cgroup_line(line);
  if (!entry) return;
  if (!found_v1_ && lists_item(entry->controllers, "cpu")) {
    found_v1_ = v1_path_.assign(entry->path);
  } else if (!found_v2_ && entry->hierarchy_id == "0" &&
             entry->controllers.empty()) {
    found_v2_ = v2_path_.assign(entry->path);
  }
}

std::optional<CpuGroup> CpuGroupFinder::result() const {
  if (found_v1_) return CpuGroup{CgroupVersion::V1, v1_path_};
  if (found_v2_) return CpuGroup{CgroupVersion::V2, v2_path_};
  return std::nullopt;
}

void GroupDirectoryFinder::add_line(std::string_view line) {
  // Without a candidate only a cgroup mount matters, and its line holds the
  // separator field and its type, "- cgroup": most lines stop here.
  if (!found_ && !contains(line, "- cgroup")) return;
  std::optional<MountInfoLine> mount = parse_mountinfo_line(line);
  if (!mount) return;
  bool holds_hierarchy = group_.version == CgroupVersion::V2
                             ? mount->fs_type == "cgroup2"
                             : mount->fs_type == "cgroup" &&
                                   lists_item(mount->super_options, "cpu");
  // Without a candidate, only a mount of the hierarchy matters.
  if (!holds_hierarchy && !found_) return;
  std::optional<std::string_view> mount_point =
      decoded(mount->mount_point, scratch_);
  if (!mount_point) return;
  // A later mount at the same point hides the candidate: the last line for
  // a mount point is the one the process sees.
  bool covers_candidate =
      found_ &&
      same_text(*mount_point, {directory_.view().data(), mount_point_size_});
  if (holds_hierarchy) {
    std::optional<std::string_view> root = decoded(mount->root, root_scratch_);
    // A group outside the mount's root (a cgroup namespace shows "/..")
    // has no directory in this mount.
    std::optional<std::string_view> below;
    if (root) below = path_below_root(*root, group_.path);
    // A directory too long for a path is no candidate.
    if (below && mount_point->size() + below->size() <= PathText::CAPACITY) {
      mount_point_size_ = mount_point->size();
      directory_.assign(*mount_point);
      directory_.append(*below);
      found_ = true;
      return;
    }
  }
  if (covers_candidate) found_ = false;
}

std::optional<std::string_view> GroupDirectoryFinder::result() const {
  if (!found_) return std::nullopt;
  return directory_.view();
}

namespace {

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
  // An unlimited (-1), zero or malformed quota needs no period.
  std::optional<std::uint64_t> limit = parse_quota_value(trim(quota->view()));
  if (!limit || *limit == 0) return std::nullopt;
  std::optional<SmallFile> period = read_small_file(
      JoinedPath{root_dir, directory, "/cpu.cfs_period_us"}.c_str());
  if (!period) return std::nullopt;
  return quota_from_cfs(quota->view(), period->view());
}

}  // namespace

std::optional<CpuQuota> cgroup_cpu_quota(std::string_view root_dir) {
  std::optional<CpuGroup> group = read_cpu_group(root_dir);
  if (!group) return std::nullopt;
  PathText directory;
  if (!read_group_directory(root_dir, *group, directory)) return std::nullopt;
  // Only the group's own limit counts, not its ancestors'.
  return read_group_quota(root_dir, group->version, directory);
}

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
