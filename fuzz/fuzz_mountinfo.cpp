// Fuzzes the /proc/self/mountinfo side of the CPU quota lookup: the line
// parser, the field unescaping, path_below_root and GroupDirectoryFinder,
// each checked against a plain model of what it must return.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgroup_text.hpp"
#include "fuzz_check.hpp"

namespace {

// The fields of a mountinfo line by a second reading: six fields, optional
// fields up to a lone "-", then type, source and super options, all split
// on single spaces.
std::optional<MountInfoLine> model_mountinfo_line(std::string_view line) {
  std::vector<std::string_view> fields = split_at(line, ' ');
  if (fields.size() < 7) return std::nullopt;
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 3 >= fields.size()) return std::nullopt;
  if (fields[dash + 1].empty()) return std::nullopt;
  return MountInfoLine{fields[3], fields[4], fields[dash + 1],
                       fields[dash + 3]};
}

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

// "\ooo" with a first digit of 0 to 3 (a byte value) is decoded; any other
// byte, a lone backslash included, stays as it is.
std::string model_unescape(std::string_view field) {
  std::string out;
  std::size_t i = 0;
  while (i < field.size()) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] <= '3' &&
        is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) |
                                      ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      i += 4;
    } else {
      out.push_back(field[i]);
      i += 1;
    }
  }
  return out;
}

// The kernel's escaping of a path in mountinfo: space, tab, line feed and
// backslash as three octal digits.
std::string kernel_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      unsigned char b = static_cast<unsigned char>(c);
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + (b >> 6)));
      out.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (b & 7)));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool fits_a_path(std::string_view text) {
  return text.size() <= PathText::CAPACITY;
}

void check_unescape(std::string_view field) {
  std::optional<PathText> out = unescape_mount_field(field);
  std::string model = model_unescape(field);
  // Only a result too long for a path is refused.
  FUZZ_CHECK(out.has_value() == fits_a_path(model));
  if (!out) return;
  FUZZ_CHECK(out->size() <= field.size());
  if (field.find('\\') == std::string_view::npos) FUZZ_CHECK(*out == field);
  FUZZ_CHECK(*out == model);
  // Whatever the kernel escapes comes back unchanged.
  std::string escaped = kernel_escape(field);
  std::optional<PathText> back = unescape_mount_field(escaped);
  if (fits_a_path(field)) FUZZ_CHECK(back && *back == field);
}

void check_path_below_root(std::string_view root, std::string_view path) {
  std::optional<std::string_view> below = path_below_root(root, path);
  std::string_view trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (!below) return;
  // A view into `path`, its tail, that is empty or starts a component.
  FUZZ_CHECK(lies_within(*below, path));
  FUZZ_CHECK(below->size() <= path.size());
  FUZZ_CHECK(path.substr(path.size() - below->size()) == *below);
  FUZZ_CHECK(below->empty() || below->front() == '/');
  // It never climbs back out of the mount.
  for (std::string_view component : split_at(*below, '/')) {
    FUZZ_CHECK(component != "..");
  }
  // What comes before it is the root, seen on whole components.
  std::string_view head = path.substr(0, path.size() - below->size());
  if (trimmed == "/") {
    FUZZ_CHECK(head.empty() || head == "/");
    FUZZ_CHECK(!path.empty() && path.front() == '/');
  } else {
    FUZZ_CHECK(head == trimmed ||
               (below->empty() && head.size() == trimmed.size() + 1 &&
                head.substr(0, trimmed.size()) == trimmed &&
                head.back() == '/'));
  }
  if (below->empty()) {
    FUZZ_CHECK(path == trimmed || path == std::string(trimmed) + "/" ||
               (trimmed == "/" && path == "/"));
  }
}

bool holds_hierarchy(const MountInfoLine& mount, CgroupVersion version) {
  if (version == CgroupVersion::V2) return mount.fs_type == "cgroup2";
  return mount.fs_type == "cgroup" && list_has(mount.super_options, "cpu");
}

struct ParsedLine {
  MountInfoLine mount;
  std::string mount_point;  // unescaped
  std::string root;         // unescaped
};

// The directory of the last mount of the hierarchy whose root holds the
// group, unless a later line mounts something else at its mount point. A
// line whose mount point, root or directory is too long for a path is no
// candidate, and one whose mount point is too long hides nothing.
std::optional<std::string> model_directory(
    const std::vector<std::optional<ParsedLine>>& lines,
    const CpuGroup& group) {
  std::optional<std::size_t> last;
  std::string directory;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i] || !holds_hierarchy(lines[i]->mount, group.version)) continue;
    if (!fits_a_path(lines[i]->mount_point) || !fits_a_path(lines[i]->root)) {
      continue;
    }
    std::optional<std::string_view> below =
        path_below_root(lines[i]->root, group.path);
    if (!below || !fits_a_path(lines[i]->mount_point + std::string(*below))) {
      continue;
    }
    last = i;
    directory = lines[i]->mount_point + std::string(*below);
  }
  if (!last) return std::nullopt;
  for (std::size_t j = *last + 1; j < lines.size(); ++j) {
    if (lines[j] && fits_a_path(lines[j]->mount_point) &&
        lines[j]->mount_point == lines[*last]->mount_point) {
      return std::nullopt;
    }
  }
  return directory;
}

void check_finder(const std::vector<std::string_view>& raw,
                  const std::vector<std::optional<ParsedLine>>& lines,
                  const CpuGroup& group) {
  GroupDirectoryFinder finder(group);
  for (std::string_view line : raw) finder.add_line(line);
  std::optional<std::string> directory;
  if (finder.result()) directory = std::string(*finder.result());
  FUZZ_CHECK(directory == model_directory(lines, group));
  if (!directory) return;
  // It starts with the unescaped mount point of some line of the hierarchy.
  bool found = false;
  for (const std::optional<ParsedLine>& line : lines) {
    if (line && holds_hierarchy(line->mount, group.version) &&
        directory->compare(0, line->mount_point.size(), line->mount_point) ==
            0) {
      found = true;
      break;
    }
  }
  FUZZ_CHECK(found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input = fuzz_input(data, size);
  std::vector<std::string_view> raw = split_lines(input);

  std::vector<std::optional<ParsedLine>> lines;
  for (std::string_view line : raw) {
    std::optional<MountInfoLine> mount = parse_mountinfo_line(line);
    std::optional<MountInfoLine> model = model_mountinfo_line(line);
    FUZZ_CHECK(mount.has_value() == model.has_value());
    if (!mount) {
      lines.emplace_back();
      continue;
    }
    for (std::string_view field : {mount->root, mount->mount_point,
                                   mount->fs_type, mount->super_options}) {
      FUZZ_CHECK(lies_within(field, line));
      FUZZ_CHECK(field.find(' ') == std::string_view::npos);
    }
    FUZZ_CHECK(mount->root == model->root);
    FUZZ_CHECK(mount->mount_point == model->mount_point);
    FUZZ_CHECK(mount->fs_type == model->fs_type);
    FUZZ_CHECK(mount->super_options == model->super_options);
    FUZZ_CHECK(!mount->fs_type.empty());
    for (std::string_view field : split_at(line, ' ')) check_unescape(field);

    ParsedLine parsed{*mount, model_unescape(mount->mount_point),
                      model_unescape(mount->root)};
    check_path_below_root(parsed.root, parsed.mount_point);
    check_path_below_root(mount->root, mount->mount_point);
    lines.push_back(std::move(parsed));
  }

  std::vector<std::string> paths{"/"};
  if (!raw.empty()) paths.emplace_back(raw.front());
  for (const std::string& path : paths) {
    // A group path too long for a path is never found in /proc/self/cgroup.
    if (!fits_a_path(path)) continue;
    for (const std::optional<ParsedLine>& line : lines) {
      if (line) check_path_below_root(line->root, path);
    }
    for (CgroupVersion version : {CgroupVersion::V1, CgroupVersion::V2}) {
      CpuGroup group{version, path_text(path)};
      check_finder(raw, lines, group);
    }
  }
  return 0;
}
