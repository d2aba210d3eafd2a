/*
 * Gathers a small file over repeated reads and returns it only once a read finds its end.
 */
#include "line_reader.hpp"

std::optional<SmallFile> read_small_file(const char* path) {
  FileDescriptor file(path);
  if (file.get() < 0) return std::nullopt;
  SmallFile contents;
  contents.length = 0;
  for (;;) {
    std::size_t room = sizeof contents.bytes - contents.length;
    // Must precede the read: with 129 bytes held, a zero-size read would return 0 and pass for the
    // end.
    if (room == 0) return std::nullopt;  // more than MAX_QUOTA_FILE_SIZE
    ssize_t n = read_some(file.get(), contents.bytes + contents.length, room);
    if (n < 0) return std::nullopt;
    if (n == 0) return contents;
    contents.length += static_cast<std::size_t>(n);
  }
}
