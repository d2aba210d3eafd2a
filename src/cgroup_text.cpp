#include "cgroup_text.hpp"

#include <algorithm>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Fields and comparisons

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The first `size` bytes of `text`, which has at least that many. Not
// substr: its check of the bound would call into the C++ runtime, which the
// program does not link.
std::string_view first_bytes(std::string_view text, std::size_t size) {
  text.remove_suffix(text.size() - size);
  return text;
}

// Splits off the text before the first `separator`; the rest follows it.
std::string_view take_until(std::string_view& text, char separator) {
  std::size_t at = std::min(text.find(separator), text.size());
  std::string_view head = first_bytes(text, at);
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
    if (same_text(first_bytes(text, needle.size()), needle)) return true;
    text.remove_prefix(1);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Quota values

std::optional<CpuQuota> make_quota(std::optional<std::uint64_t> quota,
                                   std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return CpuQuota{*quota, *period};
}

// ---------------------------------------------------------------------------
// Mount fields and paths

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
  std::string_view component = first_bytes(path, end);
  path.remove_prefix(end);
  return component;
}

}  // namespace

// ---------------------------------------------------------------------------
// Quota files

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

bool cfs_quota_sets_a_limit(std::string_view quota_text) {
  // An unlimited (-1), zero or malformed quota sets none.
  std::optional<std::uint64_t> limit = parse_quota_value(trim(quota_text));
  return limit && *limit != 0;
}

// ---------------------------------------------------------------------------
// /proc/self/cgroup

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

// ---------------------------------------------------------------------------
// /proc/self/mountinfo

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

std::optional<PathText> unescape_mount_field(std::string_view field) {
  PathText out;
  if (!unescape_into(out, field)) return std::nullopt;
  return out;
}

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
      same_text(*mount_point, first_bytes(directory_, mount_point_size_));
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
