// Runs of the built updater that something from outside interrupts: a signal
// in the middle of the download or before the token is probed, a console
// whose reader has gone, an X server that goes away, a second updater.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/run_support.h"

namespace {

constexpr std::size_t kFullImage = 2097152;

// The process that kestrix-tokensim started: the updater.
pid_t childOf(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
  pid_t child = -1;
  children >> child;
  return child;
}

// Waits until the simulated token's live log holds the line.
bool awaitTokenLine(const std::string& liveLog, const std::string& line) {
  for (int tries = 0; tries < 2000; ++tries) {
    std::istringstream lines(readFile(liveLog));
    for (std::string seen; std::getline(lines, seen);) {
      if (seen == line) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Token options that hold each chunk, so that a signal meets a download in progress.
std::vector<std::string> slowToken(const std::string& liveLog) {
  return {"--no-types", "--hold-chunk", "60", "--live-log", liveLog};
}

void expectWholeUpdate(const RunResult& run, const Home& home) {
  EXPECT_NE(run.output.find(kSuccessText), std::string::npos) << run.output;
  EXPECT_TRUE(run.image == imageBytes(kFullImage)) << "the token holds another image";
  EXPECT_NE(run.report.find("finished yes"), std::string::npos);
  EXPECT_EQ(readFile(home.installDirectory + "/kestrix.cfg"), "FWVER = 5F000000\n");
  for (const auto& [path, contents] : applicationFiles()) {
    EXPECT_EQ(readFile(home.installDirectory + "/" + path), contents) << path;
  }
  for (const std::string& path : run.temporaryFiles) EXPECT_FALSE(exists(path)) << path;
}

struct SignalCase {
  std::string name;
  int signal;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class SignalDuringDownload : public testing::TestWithParam<SignalCase> {};

// The write phase runs to its end and the outcome is told; then the signal
// ends the process.
TEST_P(SignalDuringDownload, IsHeldUntilTheRunHasWrittenEverything) {
  const SignalCase& c = GetParam();
  const std::string directory = makeScratchDirectory(c.name);
  const std::string package = makePackage(directory, {.imageSize = kFullImage});
  const Home home = makeHome(c.name);
  const std::string liveLog = directory + "/live";

  UpdaterProcess process =
      startUpdater({.updater = package, .tokenOptions = slowToken(liveLog), .home = home.path});
  ASSERT_TRUE(awaitTokenLine(liveLog, "chunk 5 @160"));
  ASSERT_EQ(kill(childOf(process.pid), c.signal), 0);
  const RunResult run = finishUpdater(&process);

  EXPECT_EQ(run.exitStatus, 128 + c.signal) << "the updater ends by the signal";
  expectWholeUpdate(run, home);
}

INSTANTIATE_TEST_SUITE_P(Table, SignalDuringDownload,
                         testing::Values(SignalCase{"Hangup", SIGHUP},
                                         SignalCase{"Interrupt", SIGINT},
                                         SignalCase{"Terminate", SIGTERM}),
                         caseName<testing::TestParamInfo<SignalCase>>);

// Before the write phase a signal ends the run at once: nothing reaches the
// token, nothing is left in the home or in /tmp.
TEST(Interruption, SignalBeforeTheProbeEndsTheRunPromptly) {
  const std::string directory = makeScratchDirectory("before-probe");
  const std::string package = makePackage(directory, {});
  const Home home = makeHome("before-probe");

  // Real waits: 1 s after stopping the application, 3 s before the probe.
  UpdaterProcess process = startUpdater(
      {.updater = package, .tokenOptions = {"--no-types"}, .home = home.path, .waitDivisor = 1});
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ASSERT_EQ(kill(childOf(process.pid), SIGTERM), 0);
  const RunResult run = finishUpdater(&process);

  EXPECT_EQ(run.exitStatus, 128 + SIGTERM);
  EXPECT_LT(run.seconds, 3.5) << "the 3 s wait before the probe was not cut short";
  EXPECT_EQ(tokenCommands(run.report), std::vector<std::string>{});
  EXPECT_FALSE(exists(home.installDirectory));
  EXPECT_EQ(run.temporaryFiles.size(), 1u) << "the package was extracted";
  for (const std::string& path : run.temporaryFiles) EXPECT_FALSE(exists(path)) << path;
}

// A shell leaves SIGPIPE at its default; the reader takes 20 bytes and goes.
TEST(Interruption, AConsoleWhoseReaderHasGoneDoesNotStopTheUpdate) {
  const std::string directory = makeScratchDirectory("closed-pipe");
  const std::string package = makePackage(directory, {.imageSize = kFullImage});
  const Home home = makeHome("closed-pipe");

  const RunResult run =
      runUpdater({.updater = package,
                  .tokenOptions = {"--no-types"},
                  .wrapper = {"sh", "-c", "trap - PIPE; \"$0\" \"$@\" | head -c 20 >/dev/null"},
                  .home = home.path});

  EXPECT_TRUE(run.image == imageBytes(kFullImage)) << "the token holds another image";
  EXPECT_NE(run.report.find("finished yes"), std::string::npos);
  EXPECT_EQ(readFile(home.installDirectory + "/kestrix.cfg"), "FWVER = 5F000000\n");
  EXPECT_FALSE(waitForRelaunch(home.installDirectory).empty());
}

// Two updaters started together: the second waits for the first, and the token
// sees two whole sessions one after the other.
TEST(Interruption, TwoUpdatersTakeTheTokenInTurn) {
  const std::string directory = makeScratchDirectory("two-updaters");
  const std::string package = makePackage(directory, {});
  const Home home = makeHome("two-updaters");

  const RunResult run = runUpdater(
      {.updater = package,
       .tokenOptions = {"--no-types", "--hold-chunk", "100"},
       .wrapper = {"sh", "-c", "\"$0\" \"$@\" & sleep 0.05; \"$0\" \"$@\"; wait"},
       .home = home.path});

  const std::vector<std::string> session = {"version-request", "read-response 4",
                                            "read-response 16", "enter-update", "chunk 0 @0",
                                            "chunk 1 @32", "finish"};
  std::vector<std::string> twoSessions = session;
  twoSessions.insert(twoSessions.end(), session.begin(), session.end());
  EXPECT_EQ(tokenCommands(run.report), twoSessions);
  std::size_t outcomes = 0;
  for (std::size_t at = run.output.find(kSuccessText); at != std::string::npos;
       at = run.output.find(kSuccessText, at + 1)) {
    ++outcomes;
  }
  EXPECT_EQ(outcomes, 2u);
}

// A private X server for one run.
struct PrivateDisplay {
  pid_t server = -1;
  std::string name;

  PrivateDisplay() {
    int numberPipe[2];
    if (pipe(numberPipe) != 0) return;
    server = fork();
    if (server == 0) {
      dup2(numberPipe[1], 3);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(numberPipe[1]);
    // The server writes its number and a line feed once it accepts clients.
    std::string number;
    char letter = 0;
    while (read(numberPipe[0], &letter, 1) == 1 && letter != '\n') number += letter;
    close(numberPipe[0]);
    if (letter == '\n' && !number.empty()) name = ":" + number;
  }
  ~PrivateDisplay() { kill(server, SIGKILL); }
};

TEST(Interruption, AnXServerThatGoesAwayLeavesTheOutcomeToTheConsole) {
  const std::string directory = makeScratchDirectory("lost-display");
  const std::string package = makePackage(directory, {.imageSize = kFullImage});
  const Home home = makeHome("lost-display");
  const std::string liveLog = directory + "/live";
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";

  UpdaterProcess process = startUpdater({.updater = package,
                                         .tokenOptions = slowToken(liveLog),
                                         .arguments = {},
                                         .home = home.path,
                                         .environment = {{"DISPLAY", display.name}}});
  ASSERT_TRUE(awaitTokenLine(liveLog, "chunk 5 @160"));
  const std::string windows = "DISPLAY=" + display.name + " xdotool search --name Kestrix >/dev/null";
  ASSERT_EQ(std::system(windows.c_str()), 0) << "no progress window on " << display.name;
  kill(display.server, SIGKILL);
  const RunResult run = finishUpdater(&process);

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output, "\n" + std::string(kSuccessText) + "\n\n");
  expectWholeUpdate(run, home);
  EXPECT_FALSE(waitForRelaunch(home.installDirectory).empty());
}

}  // namespace
