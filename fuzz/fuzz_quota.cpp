// Fuzzes the CPU quota side: parse_quota_value, quota_from_cpu_max,
// quota_from_cfs and cpus_under_quota, each against a plain model.
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "cpu_count.hpp"
#include "fuzz_check.hpp"

namespace {

// An optional "+", then decimal digits only, within 64 bits.
std::optional<std::uint64_t> model_value(std::string_view text) {
  // Takes off one plus at most: "++5" becomes "+5", which the digit loop then refuses, and a lone
  // "+" becomes empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // The cast matters for bytes from 0x80 up: isdigit is undefined for negative values other than
    // EOF, and char may be signed.
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Since only digits are left here, what from_chars can still refuse is a value past 64 bits,
  // such as 18446744073709551616.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<CpuQuota> model_quota(std::optional<std::uint64_t> quota,
                                    std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return CpuQuota{*quota, *period};
}

// cpu.max: the first two space-separated words of the first line.
std::optional<CpuQuota> model_cpu_max(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  std::vector<std::string_view> words;
  for (std::string_view word : split_at(line, ' ')) {
    // Dropping empty words makes a run of spaces count as one separator and lets the line start
    // with spaces.
    if (!word.empty()) words.push_back(word);
  }
  // Words after the second are ignored, so "5 10 x" still gives 5 and 10.
  if (words.size() < 2) return std::nullopt;
  return model_quota(model_value(words[0]), model_value(words[1]));
}

std::string_view model_trim(std::string_view text) {
  auto space = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool same(std::optional<CpuQuota> a, std::optional<CpuQuota> b) {
  if (a.has_value() != b.has_value()) return false;
  // Both are set or both are empty by now, so testing one is enough before reading either.
  return !a || (a->quota == b->quota && a->period == b->period);
}

void check_cpus(std::uint64_t base, std::optional<CpuQuota> quota) {
  std::uint64_t cpus = cpus_under_quota(base, quota);
  FUZZ_CHECK(cpus <= base);
  if (!quota) {
    FUZZ_CHECK(cpus == base);
    return;
  }
  if (base >= 1) FUZZ_CHECK(cpus >= 1);
  using u128 = unsigned __int128;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2. The sum of two 64-bit values can pass
  // 64 bits, so it is formed in 128.
  u128 ceiling = (u128{quota->quota} + quota->period - 1) / quota->period;
  u128 expected = ceiling < base ? ceiling : u128{base};
  FUZZ_CHECK(u128{cpus} == expected);
}

std::uint64_t load(const std::uint8_t* bytes) {
  std::uint64_t value;
  // A copy rather than a pointer cast, because the bytes need not be aligned for a 64-bit read.
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input = fuzz_input(data, size);

  std::optional<std::uint64_t> value = parse_quota_value(input);
  FUZZ_CHECK(value == model_value(input));

  std::optional<CpuQuota> cpu_max = quota_from_cpu_max(input);
  FUZZ_CHECK(same(cpu_max, model_cpu_max(input)));
  if (cpu_max) FUZZ_CHECK(cpu_max->quota > 0 && cpu_max->period > 0);

  // The two cfs files: split at the first NUL, or else in half.
  std::size_t nul = input.find('\0');
  std::string_view quota_text, period_text;
  if (nul != std::string_view::npos) {
    quota_text = input.substr(0, nul);
    period_text = input.substr(nul + 1);
  } else {
    quota_text = input.substr(0, size / 2);
    period_text = input.substr(size / 2);
  }
  std::optional<CpuQuota> cfs = quota_from_cfs(quota_text, period_text);
  FUZZ_CHECK(same(cfs, model_quota(model_value(model_trim(quota_text)),
                                   model_value(model_trim(period_text)))));
  if (cfs) FUZZ_CHECK(cfs->quota > 0 && cfs->period > 0);

  // Raw numbers: base, quota and period from the first 24 bytes.
  std::uint8_t raw[24] = {};
  // The buffer starts out as zeros and a short input leaves the rest so: with 16 bytes or fewer
  // the period is 0 and raw_quota stays empty.
  std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  std::uint64_t base = load(raw), quota = load(raw + 8),
                period = load(raw + 16);
  std::optional<CpuQuota> raw_quota;
  if (quota > 0 && period > 0) raw_quota = CpuQuota{quota, period};

  // The fixed bases put the edges 0, 1 and UINT64_MAX through the checks whatever the input holds.
  for (std::uint64_t b : {base, std::uint64_t{0}, std::uint64_t{1},
                          std::uint64_t{2}, std::uint64_t{1024}, UINT64_MAX}) {
    check_cpus(b, raw_quota);
    check_cpus(b, cpu_max);
    check_cpus(b, cfs);
    check_cpus(b, std::nullopt);
    // With a period of 1 the ceiling is the value itself. Zero is left out because a CpuQuota
    // holds only positive numbers.
    if (value && *value > 0) check_cpus(b, CpuQuota{*value, 1});
  }
  return 0;
}
