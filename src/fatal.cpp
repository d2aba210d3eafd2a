#include "fatal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "line_stream.hpp"

namespace {

// Writes to standard error with no buffering and no allocation; a failure
// here has nowhere to be reported, so it is dropped.
void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Gathers a report into a fixed buffer so that it leaves in one write.
class Report {
 public:
  void add(std::string_view text) {
    std::size_t n = std::min(text.size(), sizeof buffer_ - length_);
    std::memcpy(buffer_ + length_, text.data(), n);
    length_ += n;
  }
  std::string_view view() const { return {buffer_, length_}; }

 private:
  char buffer_[FATAL_REPORT_MAX_BYTES];
  std::size_t length_ = 0;
};

}  // namespace

DecimalText decimal_text(std::uint64_t value) {
  DecimalText text{};
  char reversed[20];
  std::uint8_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::uint8_t i = 0; i < n; ++i) text.digits[i] = reversed[n - 1 - i];
  text.length = n;
  return text;
}

[[noreturn]] static void fatal_report(
    std::span<const std::string_view> description, SourceLocation where) {
  // The program runs on its main thread only.
  Report report;
  report.add("race-start: thread 'main' failed at ");
  report.add(where.file);
  report.add(":");
  report.add(decimal_text(where.line).view());
  report.add(":");
  report.add(decimal_text(where.column).view());
  report.add(":\n");
  for (std::string_view part : description) report.add(part);
  report.add("\n");
  write_stderr(report.view());
  stdout_stream().flush_quietly();
  std::_Exit(FATAL_EXIT_STATUS);
}

void fatal_error(std::initializer_list<std::string_view> description,
                 SourceLocation where) {
  fatal_report({description.begin(), description.size()}, where);
}

void fatal_os_error(std::string_view context, int error_number,
                    SourceLocation where) {
  // strerror gives the C locale's message: the program never sets a locale.
  DecimalText number = decimal_text(static_cast<std::uint64_t>(error_number));
  const std::string_view parts[] = {
      context,       ": ",          std::strerror(error_number),
      " (os error ", number.view(), ")"};
  fatal_report(parts, where);
}

// The program replaces the whole set of global allocation functions, so that
// a block from any form of new goes back through the matching form of delete
// to the allocator it came from, whatever library or sanitizer also defines
// some of them: every form takes its memory from malloc or aligned_alloc, and
// every delete gives it back with free.
namespace {

// A block of `size` bytes, or null when there is no memory for it. A request
// for none still gets a block of its own.
void* try_allocate(std::size_t size) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

void* try_allocate_aligned(std::size_t size,
                           std::align_val_t alignment) noexcept {
  std::size_t align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  std::size_t rounded = (size + align - 1) / align * align;
  if (rounded < size) return nullptr;
  return std::aligned_alloc(align, rounded == 0 ? align : rounded);
}

// Memory exhaustion aborts at once with a one-line report. Nothing is
// allocated on the way, and standard output is deliberately not flushed.
[[noreturn]] void allocation_failed(std::size_t size) {
  Report report;
  report.add("memory allocation of ");
  report.add(decimal_text(size).view());
  report.add(" bytes failed\n");
  write_stderr(report.view());
  std::abort();
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = try_allocate(size);
  if (p == nullptr) allocation_failed(size);
  return p;
}

void* operator new[](std::size_t size) {
  return ::operator new(size);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  void* p = try_allocate_aligned(size, alignment);
  if (p == nullptr) allocation_failed(size);
  return p;
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
  return ::operator new(size, alignment);
}

// A nothrow caller has a way to do without the memory (libstdc++'s temporary
// buffers ask again for less), so it gets null, and nothing is reported: a
// run only ends for memory that it cannot do without.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return try_allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return try_allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  return try_allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return try_allocate_aligned(size, alignment);
}

void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t,
                     const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t,
                       const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
