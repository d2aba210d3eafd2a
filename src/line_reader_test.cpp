// Tests of the file reader: lines through a pipe, at and past the line
// buffer, whole small files, and reads that fail or are interrupted, chosen
// by their order on the descriptor.
#include "line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "read_faults.hpp"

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
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  // A full pipe fails the write rather than waiting for a reader.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const ssize_t written = write(fds[1], text.data(), text.size());
  close(fds[1]);
  EXPECT_EQ(written, static_cast<ssize_t>(text.size())) << "pipe too small";
  ReadResult result;
  {
    faults.fd = fds[0];
    ArmedReadFaults armed(faults);
    LineReader reader(fds[0]);
    while (std::optional<std::string_view> line = reader.next()) {
      result.lines.emplace_back(*line);
    }
    result.failed = reader.failed();
    if (failures != nullptr) *failures = armed.failures();
  }
  close(fds[0]);
  return result;
}

std::string line_of(std::size_t length, char fill) {
  return std::string(length, fill);
}

TEST(LineReader, ReturnsEachLineWithoutItsLineFeed) {
  struct Case {
    const char* name;
    std::string text;
    Lines expected;
  };
  const std::vector<Case> cases = {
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
  for (std::size_t most_bytes : {std::size_t{0}, std::size_t{3}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", reads of at most " +
                   std::to_string(most_bytes) + " bytes");
      ReadFaults faults;
      faults.most_bytes = most_bytes;
      EXPECT_EQ(read_through_pipe(c.text, faults),
                (ReadResult{c.expected, false}));
    }
  }
}

// A line of LINE_BUFFER_SIZE - 1 bytes fits the buffer with its line feed;
// a longer one is skipped whole, its tail included, and the next line is
// read. Each long line follows a short one, so it starts partway through a
// read.
TEST(LineReader, KeepsALineThatFitsTheBufferAndSkipsALongerOneWhole) {
  const std::string longest = line_of(LINE_BUFFER_SIZE - 1, 'x');
  const std::string too_long = line_of(LINE_BUFFER_SIZE, 'y');
  // Its tail after the buffer's worth would be a line of its own.
  const std::string far_too_long = line_of(LINE_BUFFER_SIZE, 'z') + "tail";
  const std::string three_buffers = line_of(3 * LINE_BUFFER_SIZE, 'w');
  struct Case {
    const char* name;
    std::string text;
    Lines expected;
  };
  const std::vector<Case> cases = {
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
  for (std::size_t most_bytes : {std::size_t{0}, std::size_t{1000}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", reads of at most " +
                   std::to_string(most_bytes) + " bytes");
      ReadFaults faults;
      faults.most_bytes = most_bytes;
      EXPECT_EQ(read_through_pipe(c.text, faults),
                (ReadResult{c.expected, false}));
    }
  }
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

// A fresh directory under the temporary one, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (fs::temp_directory_path() / "line_reader_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name, const std::string& text) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ForEachLine, FeedsTheLinesAndTellsWhetherTheFileWasRead) {
  TempDir dir;
  const std::string file = dir.file("cgroup", "0::/a\n1:cpu:/b\n");
  struct Case {
    const char* name;
    std::string path;
    int failing_read;
    Lines fed;
    bool read;
  };
  for (const Case& c : {
           Case{"a file", file, 0, {"0::/a", "1:cpu:/b"}, true},
           Case{"an empty file", dir.file("empty", ""), 0, {}, true},
           Case{"a missing file", dir.path() + "/missing", 0, {}, false},
           Case{"a directory", dir.path(), 0, {}, false},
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

TEST(ReadSmallFile, ReadsAFileOfUpToTheLargestSizeWhole) {
  TempDir dir;
  const std::string largest(MAX_QUOTA_FILE_SIZE, '7');
  struct Case {
    const char* name;
    std::string path;
    ReadFaults faults;
    std::optional<std::string> expected;
  };
  const std::string largest_file = dir.file("largest", largest);
  const std::string larger_file = dir.file("larger", largest + "\n");
  const std::string cpu_max = dir.file("cpu.max", "150000 100000\n");
  const std::vector<Case> cases = {
      {"the largest size", largest_file, ReadFaults(), largest},
      {"a byte more", larger_file, ReadFaults(), std::nullopt},
      {"the largest size in pieces", largest_file,
       ReadFaults().on_file(largest_file).at_most(5), largest},
      {"a byte more in pieces", larger_file,
       ReadFaults().on_file(larger_file).at_most(5), std::nullopt},
      {"a short file", cpu_max, ReadFaults(), "150000 100000\n"},
      {"an empty file", dir.file("empty", ""), ReadFaults(), ""},
      {"a missing file", dir.path() + "/missing", ReadFaults(), std::nullopt},
      {"a directory", dir.path(), ReadFaults(), std::nullopt},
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
