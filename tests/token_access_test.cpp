// A user who may not open the token's node, run end to end with the built
// updater against the simulated token: the outcome is the usual "no token"
// failure, and standard error names the node and the ways to get access.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/run_support.h"

namespace {

constexpr char kUnprivilegedUser[] = "nobody";
constexpr char kDeniedLine[] =
    "kestrix-update: the token is /dev/sg0, but this user may not open it; install the udev rule "
    "70-kestrix-token.rules (see kestrix-update(1)) or join the group root\n";

struct AccessCase {
  const char* name;
  std::vector<std::string> tokenOptions;
  const char* nodeMode;  // given to the simulated token's node before the updater starts
  bool updated;
  bool explained;  // the line on standard error
};

TEST(TokenAccess, AUserWhoMayNotOpenTheTokenIsToldHowToGetAccess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the updater as another user";
  const AccessCase cases[] = {
      // name                                token options   node   updated explained
      {"node root's alone, as on a desktop", {},             "600", false,  true},
      {"node open to the user",              {},             "666", true,   false},
      {"no token attached",                  {"--no-token"}, "600", false,  false},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = makeScratchDirectory("access");
    const Home home = makeHome("access-home");
    PackageSpec wanted;
    wanted.type = "ABCD";  // the simulated token's
    const std::string package = makePackage(directory, wanted);
    handToUser(directory, kUnprivilegedUser);
    handToUser(home.path, kUnprivilegedUser);

    RunSpec run;
    run.updater = package;
    run.home = home.path;
    run.tokenOptions = c.tokenOptions;
    run.updaterUser = kUnprivilegedUser;
    // The simulated token's files are opened to everyone but its node, whose
    // mode is the case's; its owner and group stay root.
    run.wrapper = {"sh", "-c",
                   "chmod -R a+rwX \"$UMOCKDEV_DIR\" && chmod " + std::string(c.nodeMode) +
                       " \"$UMOCKDEV_DIR\"/dev/sg* 2>/dev/null; exec \"$@\"",
                   "node-mode"};
    const RunResult result = runUpdater(run);

    EXPECT_EQ(0, result.exitStatus);
    const std::string outcome = c.updated ? kSuccessText : failureText(0xE002);
    EXPECT_NE(std::string::npos, result.output.find(outcome)) << result.output;
    EXPECT_EQ(c.explained, result.errors.find(kDeniedLine) != std::string::npos) << result.errors;
  }
}

}  // namespace
