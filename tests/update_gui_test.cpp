// The built updater in GUI mode under the suite's X display: the progress
// window comes and goes, and the outcome dialog is answered by a key press.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "tests/run_support.h"

namespace {

const char kWindowTitle[] = "Kestrix\xC2\xAE USB - Update";

// The ids of the windows that carry the updater's title.
std::set<std::string> titledWindows() {
  std::set<std::string> windows;
  const std::string command = std::string("xdotool search --name '^") + kWindowTitle + "$' 2>/dev/null";
  FILE* list = popen(command.c_str(), "r");
  if (list == nullptr) return windows;
  char line[64];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    std::string window = line;
    if (!window.empty() && window.back() == '\n') window.pop_back();
    windows.insert(window);
  }
  pclose(list);
  return windows;
}

struct GuiRun {
  RunResult run;
  bool progressWindowSeen = false;
  bool dialogAnswered = false;
};

// Runs the updater without options. The first titled window is the progress
// window; a titled window that comes after it is the outcome dialog, which is
// answered with the Return key.
GuiRun runInGuiMode(const std::string& package, const std::vector<std::string>& tokenOptions,
                    const std::string& home) {
  GuiRun gui;
  // Waits are shortened less than in console runs, so that the progress window
  // stays long enough to be seen.
  UpdaterProcess process = startUpdater(
      {.updater = package, .tokenOptions = tokenOptions, .arguments = {}, .home = home, .waitDivisor = 10});
  std::string progressWindow;
  while (!updaterEnded(&process)) {
    for (const std::string& window : titledWindows()) {
      if (progressWindow.empty()) {
        progressWindow = window;
        gui.progressWindowSeen = true;
      } else if (window != progressWindow && !gui.dialogAnswered) {
        // Give the dialog a moment to be mapped and take the key.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gui.dialogAnswered = std::system(("xdotool key --window " + window + " Return 2>/dev/null").c_str()) == 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  gui.run = finishUpdater(&process);
  return gui;
}

class UpdateInGuiMode : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "these tests need an X display (DISPLAY)";
  }
};

TEST_F(UpdateInGuiMode, SuccessShowsTheProgressWindowAndADialog) {
  const std::string package = makePackage(makeScratchDirectory("gui-success"), {});
  const std::string home = makeHome("gui-success").path;

  const GuiRun gui = runInGuiMode(package, {"--no-types"}, home);

  EXPECT_EQ(gui.run.exitStatus, 0);
  EXPECT_TRUE(gui.progressWindowSeen);
  EXPECT_TRUE(gui.dialogAnswered);
  EXPECT_EQ(gui.run.output, "");
  EXPECT_NE(gui.run.report.find("finished yes"), std::string::npos);
  EXPECT_EQ(readFile(home + "/.kestrix/kestrix.cfg"), "FWVER = 5F000000\n");
  EXPECT_EQ(waitForRelaunch(home + "/.kestrix"), home + "/.kestrix/Kestrix");
  // The GUI adds its 250 ms waits: one after starting the window, two to close it.
  EXPECT_EQ(gui.run.waits, (std::vector<unsigned>{1000, 250, 3000, 3000, 4000, 250, 250}));
}

TEST_F(UpdateInGuiMode, FailureShowsADialogAndChangesNothing) {
  const std::string package = makePackage(makeScratchDirectory("gui-failure"), {});
  const std::string home = makeHome("gui-failure").path;

  const GuiRun gui = runInGuiMode(package, {"--no-token"}, home);

  EXPECT_EQ(gui.run.exitStatus, 0);
  EXPECT_TRUE(gui.progressWindowSeen);
  EXPECT_TRUE(gui.dialogAnswered);
  EXPECT_EQ(gui.run.output, "");
  EXPECT_FALSE(exists(home + "/.kestrix/Kestrix"));
  for (const std::string& path : gui.run.temporaryFiles) EXPECT_FALSE(exists(path)) << path;
}

// A token whose first device type code is "TF" gets no success dialog; the
// application is relaunched all the same. In lower case the code is no "TF".
TEST_F(UpdateInGuiMode, TfTokenSucceedsQuietly) {
  const std::string package = makePackage(makeScratchDirectory("gui-tf"), {.type = "TFXY"});
  const std::string home = makeHome("gui-tf").path;

  const GuiRun gui = runInGuiMode(package, {"--types", "TFXY"}, home);

  EXPECT_EQ(gui.run.exitStatus, 0);
  EXPECT_FALSE(gui.dialogAnswered);
  EXPECT_NE(gui.run.report.find("finished yes"), std::string::npos);
  EXPECT_EQ(waitForRelaunch(home + "/.kestrix"), home + "/.kestrix/Kestrix");
}

TEST_F(UpdateInGuiMode, LowerCaseTfTokenGetsTheSuccessDialog) {
  const std::string package = makePackage(makeScratchDirectory("gui-lower-tf"), {.type = "tfXY"});
  const std::string home = makeHome("gui-lower-tf").path;

  const GuiRun gui = runInGuiMode(package, {"--types", "tfXY"}, home);

  EXPECT_TRUE(gui.dialogAnswered);
  EXPECT_NE(gui.run.report.find("finished yes"), std::string::npos);
}

}  // namespace
