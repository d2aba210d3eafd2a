// Tests of the file reader: lines through a pipe, at and past the line
// buffer, whole small files, and reads that fail or are interrupted, chosen
// by their order on the descriptor.
#include "line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "descriptors.hpp"
#include "read_faults.hpp"
#include "temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Lines = std::vector<std::string>;

// What a reader gives for a text: its lines, and whether a read failed.
struct ReadResult {
  Lines lines;
  bool failed;
  bool operator==(const ReadResult&) const = default;
};

void PrintTo(const ReadResult& r, std::ostream* os) {
  *os << testing::PrintToString(r.lines) << (r.failed ? ", failed" : "");
}

// Reads `text` through a pipe that holds all of it before the first read,
// so each read takes as much as the reader asks for, with `faults` armed on
// the pipe's read end; `failures` receives how many reads were failed.
ReadResult read_through_pipe(const std::string& text, ReadFaults faults = {},
                             int* failures = nullptr) {
  // Non-blocking, so that a pipe too small for the text fails the write
  // rather than waiting for a reader.
  Pipe pipe(O_CLOEXEC | O_NONBLOCK);
  const ssize_t written = write(pipe.write_end, text.data(), text.size());
  close(pipe.write_end);
  pipe.write_end = -1;
  EXPECT_EQ(written, static_cast<ssize_t>(text.size())) << "pipe too small";
  ReadResult result;
  faults.fd = pipe.read_end;
  ArmedReadFaults armed(faults);
  LineReader reader(pipe.read_end);
  while (std::optional<std::string_view> line = reader.next()) {
    result.lines.emplace_back(*line);
  }
  result.failed = reader.failed();
  if (failures != nullptr) *failures = armed.failures();
  return result;
}

std::string line_of(std::size_t length, char fill) {
  return std::string(length, fill);
}

// A text, and the lines a reader gives for it.
struct LinesCase {
  const char* name;
  std::string text;
  Lines expected;
};

// Each case read whole, and with no read taking more than `most_bytes`.
void expect_lines(const std::vector<LinesCase>& cases, std::size_t most_bytes) {
  for (std::size_t limit : {std::size_t{0}, most_bytes}) {
    for (const LinesCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", reads of at most " +
                   std::to_string(limit) + " bytes");
      ReadFaults faults;
      faults.most_bytes = limit;
      EXPECT_EQ(read_through_pipe(c.text, faults),
                (ReadResult{c.expected, false}));
    }
  }
}

TEST(LineReader, ReturnsEachLineWithoutItsLineFeed) {
  const std::vector<LinesCase> cases = {
      {"lines", "0::/\n1:cpu:/a\n", {"0::/", "1:cpu:/a"}},
      {"last line without a line feed", "a\nb", {"a", "b"}},
      {"empty file", "", {}},
      {"lone line feed", "\n", {""}},
      {"empty lines kept", "\n\na\n\n", {"", "", "a", ""}},
      {"NUL bytes kept", "a\0b\nc\n"s, {"a\0b"s, "c"}},
      {"many lines past the buffer",
       [] {
         std::string text;
         for (int i = 0; i < 3000; ++i) text += std::to_string(i) + "\n";
         return text;
       }(),
       [] {
         Lines lines;
         for (int i = 0; i < 3000; ++i) lines.push_back(std::to_string(i));
         return lines;
       }()},
  };
  // Whole reads, and reads of a few bytes each, which split lines between
  // them.
  expect_lines(cases, 3);
}

// A line of 8191 bytes fits the buffer with its line feed; a longer one is
// skipped whole, its tail included, and the next line is read. Each long
// line follows a short one, so it starts partway through a read. The two
// lengths at the limit are written out, so that a change of it shows.
TEST(LineReader, KeepsALineThatFitsTheBufferAndSkipsALongerOneWhole) {
  const std::string longest = line_of(8191, 'x');
  const std::string too_long = line_of(8192, 'y');
  // Its tail after the buffer's worth would be a line of its own.
  const std::string far_too_long = line_of(LINE_BUFFER_SIZE, 'z') + "tail";
  const std::string three_buffers = line_of(3 * LINE_BUFFER_SIZE, 'w');
  const std::vector<LinesCase> cases = {
      {"fits with its line feed",
       "a\n" + longest + "\nb\n",
       {"a", longest, "b"}},
      {"fits as the last line", "a\n" + longest, {"a", longest}},
      {"a byte too long", "a\n" + too_long + "\nb\n", {"a", "b"}},
      {"a byte too long as the last line", "a\n" + too_long, {"a"}},
      {"its tail is not a line", "a\n" + far_too_long + "\nb\n", {"a", "b"}},
      {"three buffers long", "a\n" + three_buffers + "\nb\n", {"a", "b"}},
      {"three buffers long as the last line", "a\n" + three_buffers, {"a"}},
      {"two long lines in a row",
       too_long + "\n" + far_too_long + "\n" + longest + "\n",
       {longest}},
  };
  expect_lines(cases, 1000);
}

// A failed read ends the lines and marks the reader failed, whichever read
// it is; the lines returned before it are the file's first ones. The
// second read of a short file is the one that would find its end.
TEST(LineReader, AFailedReadEndsTheLinesAndMarksTheReaderFailed) {
  std::string long_text;
  Lines long_lines;
  for (int i = 0; long_text.size() < 3 * LINE_BUFFER_SIZE; ++i) {
    long_lines.push_back("line " + std::to_string(i));
    long_text += long_lines.back() + "\n";
  }
  struct Case {
    const char* name;
    std::string text;
    int failing_read;
  };
  for (const Case& c : {Case{"the first read", long_text, 1},
                        Case{"the second read", long_text, 2},
                        Case{"the third read", long_text, 3},
                        Case{"the read at the end", "a\nb\n", 2}}) {
    SCOPED_TRACE(c.name);
    const ReadResult intact = read_through_pipe(c.text);
    ASSERT_FALSE(intact.failed);
    int failures = 0;
    const ReadResult got = read_through_pipe(
        c.text, ReadFaults().failing(c.failing_read, EIO), &failures);
    ASSERT_EQ(failures, 1);
    EXPECT_TRUE(got.failed);
    ASSERT_LE(got.lines.size(), intact.lines.size());
    EXPECT_EQ(got.lines, Lines(intact.lines.begin(),
                               intact.lines.begin() + got.lines.size()));
    if (c.failing_read == 1) {
      EXPECT_EQ(got.lines, Lines());
    }
    // Past the first read the lines it brought are returned.
    if (c.failing_read > 1) {
      EXPECT_FALSE(got.lines.empty());
    }
    if (c.text.size() < LINE_BUFFER_SIZE) {
      EXPECT_EQ(got.lines, intact.lines);
    }
  }
}

// An interrupted read is made again: nothing is lost or repeated.
TEST(LineReader, ReadsAgainAfterAnInterruptedRead) {
  std::string text;
  for (int i = 0; text.size() < 2 * LINE_BUFFER_SIZE; ++i) {
    text += "line " + std::to_string(i) + "\n";
  }
  const ReadResult intact = read_through_pipe(text);
  for (int failing_read : {1, 2, 3}) {
    SCOPED_TRACE(failing_read);
    int failures = 0;
    EXPECT_EQ(read_through_pipe(text, ReadFaults().failing(failing_read, EINTR),
                                &failures),
              intact);
    EXPECT_EQ(failures, 1);
  }
}

// A file of `dir` holding `text`; its path.
std::string file_in(const TempDir& dir, const std::string& name,
                    const std::string& text) {
  const fs::path path = dir.path() / name;
  write_file(path, text);
  return path.string();
}

TEST(ForEachLine, FeedsTheLinesAndTellsWhetherTheFileWasRead) {
  TempDir dir;
  const std::string file = file_in(dir, "cgroup", "0::/a\n1:cpu:/b\n");
  struct Case {
    const char* name;
    std::string path;
    int failing_read;
    Lines fed;
    bool read;
  };
  for (const Case& c : {
           Case{"a file", file, 0, {"0::/a", "1:cpu:/b"}, true},
           Case{"an empty file", file_in(dir, "empty", ""), 0, {}, true},
           Case{"a missing file",
                (dir.path() / "missing").string(),
                0,
                {},
                false},
           Case{"a directory", dir.path().string(), 0, {}, false},
           // Every line was fed before the read that fails.
           Case{"a failed read at the end",
                file,
                2,
                {"0::/a", "1:cpu:/b"},
                false},
       }) {
    SCOPED_TRACE(c.name);
    ArmedReadFaults armed(
        ReadFaults().on_file(c.path).failing(c.failing_read, EIO));
    Lines fed;
    EXPECT_EQ(
        for_each_line(c.path.c_str(),
                      [&](std::string_view line) { fed.emplace_back(line); }),
        c.read);
    EXPECT_EQ(fed, c.fed);
    EXPECT_EQ(armed.failures(), c.failing_read == 0 ? 0 : 1);
  }
  // A path too long to join opens nothing.
  EXPECT_FALSE(for_each_line(nullptr, [](std::string_view) {}));
}

// The largest quota file, 128 bytes, is written out here, so that a change
// of the limit shows.
TEST(ReadSmallFile, ReadsAFileOfUpToTheLargestSizeWhole) {
  TempDir dir;
  const std::string largest(128, '7');
  struct Case {
    const char* name;
    std::string path;
    ReadFaults faults;
    std::optional<std::string> expected;
  };
  const std::string largest_file = file_in(dir, "largest", largest);
  const std::string larger_file = file_in(dir, "larger", largest + "\n");
  const std::string cpu_max = file_in(dir, "cpu.max", "150000 100000\n");
  const std::vector<Case> cases = {
      {"the largest size", largest_file, ReadFaults(), largest},
      {"a byte more", larger_file, ReadFaults(), std::nullopt},
      {"the largest size in pieces", largest_file,
       ReadFaults().on_file(largest_file).at_most(5), largest},
      {"a byte more in pieces", larger_file,
       ReadFaults().on_file(larger_file).at_most(5), std::nullopt},
      {"a short file", cpu_max, ReadFaults(), "150000 100000\n"},
      {"an empty file", file_in(dir, "empty", ""), ReadFaults(), ""},
      {"a missing file", (dir.path() / "missing").string(), ReadFaults(),
       std::nullopt},
      {"a directory", dir.path().string(), ReadFaults(), std::nullopt},
      {"a failed first read", cpu_max,
       ReadFaults().on_file(cpu_max).failing(1, EIO), std::nullopt},
      {"a failed read at the end", cpu_max,
       ReadFaults().on_file(cpu_max).failing(2, EIO), std::nullopt},
      {"an interrupted read", cpu_max,
       ReadFaults().on_file(cpu_max).failing(1, EINTR), "150000 100000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArmedReadFaults armed(c.faults);
    const std::optional<SmallFile> got = read_small_file(c.path.c_str());
    if (c.faults.failing_read != 0) {
      EXPECT_EQ(armed.failures(), 1);
    }
    if (c.faults.most_bytes != 0) {
      EXPECT_GT(armed.reads(), 2);
    }
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->view(), *c.expected);
    }
  }
  EXPECT_EQ(read_small_file(nullptr), std::nullopt);
}

}  // namespace
