// Fuzzes the /proc/self/cgroup side of the CPU quota lookup:
// parse_cgroup_line, lists_item and CpuGroupFinder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgroup_text.hpp"
#include "fuzz_check.hpp"

namespace {

void check_line(std::string_view line) {
  std::optional<CgroupLine> entry = parse_cgroup_line(line);
  std::size_t first = line.find(':');
  bool two_colons = first != std::string_view::npos &&
                    line.find(':', first + 1) != std::string_view::npos;
  FUZZ_CHECK(entry.has_value() == two_colons);
  if (!entry) return;
  FUZZ_CHECK(lies_within(entry->hierarchy_id, line));
  FUZZ_CHECK(lies_within(entry->controllers, line));
  FUZZ_CHECK(lies_within(entry->path, line));
  // The first two fields hold no colon; the path keeps the rest whole.
  FUZZ_CHECK(entry->hierarchy_id.find(':') == std::string_view::npos);
  FUZZ_CHECK(entry->controllers.find(':') == std::string_view::npos);
  std::string joined = std::string(entry->hierarchy_id) + ":" +
                       std::string(entry->controllers) + ":" +
                       std::string(entry->path);
  FUZZ_CHECK(joined == line);

  for (std::string_view name :
       {std::string_view("cpu"), entry->hierarchy_id, entry->path}) {
    FUZZ_CHECK(lists_item(entry->controllers, name) ==
               list_has(entry->controllers, name));
  }
}

// The first line whose controllers list "cpu" gives a v1 group; otherwise
// the first "0::" line gives a v2 group.
std::optional<CpuGroup> model_group(
    const std::vector<std::string_view>& lines) {
  std::optional<std::string> v1;
  std::optional<std::string> v2;
  for (std::string_view line : lines) {
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    // A path too long for a path leaves the line out.
    if (path.size() > PathText::CAPACITY) continue;
    if (!v1 && list_has(controllers, "cpu")) v1 = std::string(path);
    if (!v2 && id == "0" && controllers.empty()) v2 = std::string(path);
  }
  if (v1) return CpuGroup{CgroupVersion::V1, path_text(*v1)};
  if (v2) return CpuGroup{CgroupVersion::V2, path_text(*v2)};
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<std::string_view> lines = split_lines(fuzz_input(data, size));
  CpuGroupFinder finder;
  for (std::string_view line : lines) {
    check_line(line);
    finder.add_line(line);
  }
  std::optional<CpuGroup> group = finder.result();
  std::optional<CpuGroup> model = model_group(lines);
  FUZZ_CHECK(group.has_value() == model.has_value());
  if (group) {
    FUZZ_CHECK(group->version == model->version);
    FUZZ_CHECK(group->path == model->path);
  }
  return 0;
}
