/*
 * Checks the console face of the progress display: with guiMode off, each setProgress prints one
 * carriage-return-ended line, finishProgress adds one newline, and neither of them waits. Each
 * case redirects descriptor 1 around a full start, set and finish sequence and then compares what
 * reached it.
 */
#include "ui/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/wait_recorder.h"

namespace {

// Points descriptor 1 at a temporary file while it lives; text() reads what
// reached the descriptor, so only flushed output counts.
struct StdoutCapture {
  std::FILE* file = std::tmpfile();
  int savedStdout = dup(STDOUT_FILENO);

  StdoutCapture() {
    std::fflush(stdout);
    // Flushing first keeps anything still buffered from before the capture out of the file.
    dup2(fileno(file), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    std::fclose(file);
  }
  std::string text() {
    std::string captured;
    // Descriptor 1 shares this file's offset, which the writes left at the end, so reading must
    // start from a rewind.
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) captured += static_cast<char>(c);
    return captured;
  }
};

#define LINE(percent) "Performing software update, please wait... " percent "%\r"

TEST(ConsoleProgress, RewritesOneLineAndEndsItWithOneNewline) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> percentages;
    bool finish;
    std::string expected;
  };
  const Case cases[] = {
      {"start alone writes nothing", {}, false, ""},
      {"one percentage", {42}, false, LINE("42")},
      {"each call rewrites the line", {0, 50, 100}, false, LINE("0") LINE("50") LINE("100")},
      {"finish alone is one newline", {}, true, "\n"},
      {"finish ends the line", {7, 100}, true, LINE("7") LINE("100") "\n"},
      {"above 100 is printed as given", {250}, false, LINE("250")},
  };
  guiMode = false;
  for (const Case& c : cases) {
    // Cleared for each case so that the check below sees only that case's waits.
    recordedWaits().clear();
    std::string output;
    {
      StdoutCapture capture;
      startProgress();
      for (std::uint64_t percent : c.percentages) setProgress(percent);
      if (c.finish) finishProgress();
      output = capture.text();
    }
    EXPECT_EQ(c.expected, output) << c.name;
    // Console mode must not pause, so no wait may be recorded.
    EXPECT_TRUE(recordedWaits().empty()) << c.name;
  }
}

}  // namespace
