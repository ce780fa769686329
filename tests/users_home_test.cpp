// The user's files under the built updater, run end to end against the
// simulated token: an installation that fails leaves the earlier release whole,
// the settings file keeps what the user protected and stored, the relaunch
// starts the application as a shell would and in a session of its own, the
// package is read from the running program, a chunk that moved only in part
// fails the download, and root working in another user's home does it all as
// that user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/run_support.h"

namespace {

namespace fs = std::filesystem;

// Account that the root rows hand the home to. Checks look up its uid with userId, and the killall
// list expects this name after -u.
constexpr char kUnprivilegedUser[] = "nobody";
// Settings of the earlier release. Rows that expect the settings untouched compare the file byte
// for byte with this string.
constexpr char kEarlierSettings[] = "FWVER = 50000000\nLanguage = de\n";

// What a row prepares and then looks at.
struct Scene {
  std::string directory;  // the row's scratch folder
  Home home;
  RunSpec run;
  // Filled by the test body after prepare and before the run, so whatever prepare writes is part
  // of the baseline.
  std::map<std::string, std::string> before;  // the install directory before the run
  // Empty except in the link row, whose check reads it to show that nothing was written through
  // the link.
  std::string rootsFile;                      // a file of root's that a link points to
};

// Every file below root with its content and mode, or the link's target, by
// its path below root. The relaunch marks are left out.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  // A missing install directory gives an empty map instead of an iterator error, so a row that
  // creates nothing before the run has an empty baseline.
  if (!fs::exists(root)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root);
    // Names are relative to root, so this skips only top-level entries whose names begin with
    // relaunched, and anything below them. The relaunched program writes these marks after the
    // run, so keeping them would break every before-and-after comparison.
    if (name.starts_with("relaunched")) continue;
    if (entry.is_symlink()) {
      // A link is recorded by its target and not followed, so a retargeted link changes the entry
      // and the file it points to is never read.
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else {
      const std::string content = entry.is_directory() ? "<dir>" : readFile(entry.path());
      // The mode is part of the value, so a file rewritten with the same bytes but new permissions
      // still breaks equality.
      entries[name] = content + " mode " + std::to_string(fileMode(entry.path()));
    }
  }
  return entries;
}

// Files whose owner is not uid, below root and root itself.
std::vector<std::string> notOwnedBy(const std::string& root, uid_t uid) {
  std::vector<std::string> paths;
  struct stat status {};
  // lstat judges a link by its own owner, not its target's. A failing lstat skips the path rather
  // than reporting it. Root is checked here because the iterator does not yield it.
  if (lstat(root.c_str(), &status) == 0 && status.st_uid != uid) paths.push_back(root);
  // The iterator throws if root does not exist, so callers pass homes that the rows created.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (lstat(entry.path().c_str(), &status) == 0 && status.st_uid != uid) {
      paths.push_back(entry.path());
    }
  }
  return paths;
}

// Names of the temporary files that replace the application's files and the
// settings file: the file's name, a dot and six characters.
std::vector<std::string> temporaryNamesIn(const std::string& installDirectory) {
  std::vector<std::string> names;
  if (!fs::exists(installDirectory)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(installDirectory)) {
    const std::string name = entry.path().filename();
    // Each prefix ends in a dot, and the length test demands exactly six characters after it. For
    // example, KXGUI.mo is 8 characters, not 6 + 6, so the KXGUI. prefix does not take the real
    // locale file as temporary.
    for (const char* file : {"Kestrix.", "KXGUI.", "KXGUI.mo.", "kestrix.cfg."}) {
      const std::string prefix = file;
      if (name.starts_with(prefix) && name.size() == prefix.size() + 6) names.push_back(name);
    }
  }
  return names;
}

// The effective uid decides, since it is the one the kernel checks for file access.
bool isRoot() { return geteuid() == 0; }

// An earlier release whose files have modes of their own, and its settings.
void installEarlierRelease(const Home& home) {
  // The package's Kestrix content plus one extra line, so that a fresh install would differ from
  // it.
  const std::string earlierProgram = applicationFiles().at("Kestrix") + "# earlier release\n";
  // The modes 0750, 0700, 0644 and 0600 all differ from one another, so a restore with a default
  // mode shows up in snapshot.
  writeFile(home.installDirectory + "/Kestrix", earlierProgram, 0750);
  writeFile(home.installDirectory + "/.bin/KXGUI", "#!/bin/sh\n# earlier gui\n", 0700);
  writeFile(home.installDirectory + "/.bin/.locale/de/LC_MESSAGES/KXGUI.mo", "earlier de", 0644);
  writeFile(home.installDirectory + "/.bin/.locale/pl/LC_MESSAGES/KXGUI.mo", "earlier pl", 0600);
  writeFile(home.installDirectory + "/kestrix.cfg", kEarlierSettings, 0600);
}

// Replaces tokenOptions outright, so rows that need more token options append them after this
// call.
void startWith(Scene& scene, const std::string& package) {
  scene.run.updater = package;
  scene.run.home = scene.home.path;
  scene.run.tokenOptions = {"--no-types"};
}

struct UsersHomeCase {
  const char* name;
  // Rows that need root are skipped when the test runs unprivileged.
  bool needsRoot;
  // Runs before the baseline snapshot, and may stop with an ASSERT.
  void (*prepare)(Scene&);
  // Any other value goes to failureText, and the output must end with that text.
  unsigned status;  // 1: success
  // Runs after the checks shared by all rows.
  void (*check)(const Scene&, const RunResult&);
};

const UsersHomeCase kCases[] = {
    {"PackageWithoutGuiProgramLeavesTheEarlierReleaseWhole", false,
     [](Scene& scene) {
       std::map<std::string, std::string> entries = packageEntries({});
       // The GUI program is removed. The row still expects the success text, an unchanged install
       // directory, and the earlier Kestrix relaunched.
       entries.erase("DATA/.bin/KXGUI");
       startWith(scene, makeRawPackage(scene.directory, entries));
       installEarlierRelease(scene.home);
     },
     1,
     [](const Scene& scene, const RunResult&) {
       EXPECT_EQ(snapshot(scene.home.installDirectory), scene.before);
       EXPECT_EQ(waitForRelaunch(scene.home.installDirectory), scene.home.installDirectory + "/Kestrix");
     }},
    {"ReadOnlySettingsOfAnUnprivilegedUserStayAsTheyAre", false,
     [](Scene& scene) {
       startWith(scene, makePackage(scene.directory, {}));
       writeFile(scene.home.installDirectory + "/kestrix.cfg", kEarlierSettings, 0400);
       // Root may write any file: the run drops to an unprivileged user.
       if (isRoot()) {
         // Without this, root could overwrite the 0400 file. The home is handed to the user and
         // the run is made as that user.
         handToUser(scene.home.path, kUnprivilegedUser);
         scene.run.user = kUnprivilegedUser;
       }
     },
     1,
     [](const Scene& scene, const RunResult&) {
       // Content and mode must both survive, while the application itself is still installed and
       // relaunched.
       EXPECT_EQ(readFile(scene.home.installDirectory + "/kestrix.cfg"), kEarlierSettings);
       EXPECT_EQ(fileMode(scene.home.installDirectory + "/kestrix.cfg"), 0400u);
       expectApplicationInstalled(scene.home.installDirectory);
       EXPECT_FALSE(waitForRelaunch(scene.home.installDirectory).empty());
     }},
    {"EveryRecordedVersionIsSet", false,
     [](Scene& scene) {
       startWith(scene, makePackage(scene.directory, {}));
       // Two FWVER lines with another key between them. The check expects both to be rewritten and
       // the Language line to stay in place.
       writeFile(scene.home.installDirectory + "/kestrix.cfg",
                 "FWVER = 40000000\nLanguage = de\nFWVER = 50000000\n", 0600);
     },
     1,
     [](const Scene& scene, const RunResult&) {
       EXPECT_EQ(readFile(scene.home.installDirectory + "/kestrix.cfg"),
                 "FWVER = 5F000000\nLanguage = de\nFWVER = 5F000000\n");
     }},
    {"MainProgramWithoutInterpreterLineRunsUnderTheShell", false,
     [](Scene& scene) {
       std::map<std::string, std::string> entries = packageEntries({});
       // A script with no interpreter line writes its $0 into relaunched beside itself. The check
       // expects that to be the full install path of Kestrix.
       entries["DATA/Kestrix"] = "printf '%s' \"$0\" > \"$(dirname -- \"$0\")/relaunched\"\n";
       startWith(scene, makeRawPackage(scene.directory, entries));
     },
     1,
     [](const Scene& scene, const RunResult&) {
       EXPECT_EQ(waitForRelaunch(scene.home.installDirectory), scene.home.installDirectory + "/Kestrix");
     }},
    {"RelaunchedApplicationHasASessionOfItsOwn", false,
     [](Scene& scene) { startWith(scene, makePackage(scene.directory, {})); },
     1,
     [](const Scene& scene, const RunResult&) {
       // The updater runs in the test's session.
       ASSERT_FALSE(waitForRelaunch(scene.home.installDirectory).empty());
       const RelaunchedAs as = relaunchedAs(scene.home.installDirectory);
       // -1 is rejected as well, so a missing record fails instead of passing the inequality.
       EXPECT_NE(as.session, -1);
       EXPECT_NE(as.session, getsid(0));
     }},
    {"PackageAtAPathOfMoreThan300Characters", false,
     [](Scene& scene) {
       const std::string package = makePackage(scene.directory, {});
       const std::string deep =
           scene.directory + "/" + std::string(150, 'd') + "/" + std::string(150, 'e');
       fs::create_directories(deep);
       fs::copy_file(package, deep + "/kestrix-update");
       // Sets the copy to owner read, write and execute only, so it can be run.
       fs::permissions(deep + "/kestrix-update", fs::perms::owner_all);
       // 15 counts the slash and the 14 characters of kestrix-update.
       ASSERT_GT(deep.size() + 15, 300u);
       startWith(scene, deep + "/kestrix-update");
     },
     1,
     [](const Scene& scene, const RunResult&) {
       expectApplicationInstalled(scene.home.installDirectory);
       // No settings existed before, so the new file holds only the version line.
       EXPECT_EQ(readFile(scene.home.installDirectory + "/kestrix.cfg"), "FWVER = 5F000000\n");
     }},
    {"ChunkThatMovesPartOfItsDataFailsTheDownload", false,
     [](Scene& scene) {
       startWith(scene, makePackage(scene.directory, {}));
       // Appended to the --no-types option that startWith set.
       scene.run.tokenOptions.insert(scene.run.tokenOptions.end(), {"--short-chunk", "1"});
       installEarlierRelease(scene.home);
     },
     0xE00E,
     [](const Scene& scene, const RunResult& run) {
       // The log repeats enter-update and the first two chunks, so the download is tried twice and
       // nothing is sent after the short chunk either time.
       const std::vector<std::string> expected = {
           "version-request", "read-response 4", "read-response 16", "enter-update", "chunk 0 @0",
           "chunk 1 @32: 32768 delivered", "enter-update", "chunk 0 @0",
           "chunk 1 @32: 32768 delivered"};
       EXPECT_EQ(tokenCommands(run.report), expected);
       EXPECT_EQ(snapshot(scene.home.installDirectory), scene.before);
       // The earlier release must be intact and nothing relaunched. 500 is passed here in place of
       // the default the other rows use.
       EXPECT_TRUE(waitForRelaunch(scene.home.installDirectory, 500).empty());
     }},
    {"RootWorksInAnotherUsersHomeAsThatUser", true,
     [](Scene& scene) {
       startWith(scene, makePackage(scene.directory, {}));
       handToUser(scene.home.path, kUnprivilegedUser);
     },
     1,
     [](const Scene& scene, const RunResult& run) {
       const uid_t user = userId(kUnprivilegedUser);
       expectApplicationInstalled(scene.home.installDirectory);
       EXPECT_EQ(readFile(scene.home.installDirectory + "/kestrix.cfg"), "FWVER = 5F000000\n");
       ASSERT_FALSE(waitForRelaunch(scene.home.installDirectory).empty());
       // Besides the files, the relaunched process itself must run with the user's uid.
       EXPECT_EQ(relaunchedAs(scene.home.installDirectory).uid, static_cast<long>(user));
       EXPECT_EQ(notOwnedBy(scene.home.path, user), std::vector<std::string>{});
       // Processes are stopped only under the user's name, the GUI before the main program.
       const std::vector<std::string> stopped = {"-u nobody KXGUI", "-u nobody Kestrix"};
       EXPECT_EQ(run.killall, stopped);
     }},
    {"RootFollowsNoLinkPlantedInAnotherUsersHome", true,
     [](Scene& scene) {
       startWith(scene, makePackage(scene.directory, {}));
       // A file of root's outside the home, reached from the home only through a link in place of
       // the settings file.
       scene.rootsFile = scene.directory + "/roots-file";
       writeFile(scene.rootsFile, "FWVER = 40000000\n", 0644);
       fs::create_directories(scene.home.installDirectory);
       fs::create_symlink(scene.rootsFile, scene.home.installDirectory + "/kestrix.cfg");
       handToUser(scene.home.path, kUnprivilegedUser);
     },
     1,
     [](const Scene& scene, const RunResult&) {
       // The target keeps its content and mode, and the link stays a link, so the run neither
       // wrote through it nor replaced it.
       EXPECT_EQ(readFile(scene.rootsFile), "FWVER = 40000000\n");
       EXPECT_EQ(fileMode(scene.rootsFile), 0644u);
       EXPECT_TRUE(fs::is_symlink(scene.home.installDirectory + "/kestrix.cfg"));
       expectApplicationInstalled(scene.home.installDirectory);
       EXPECT_EQ(notOwnedBy(scene.home.path, userId(kUnprivilegedUser)), std::vector<std::string>{});
     }},
    {"RootInItsOwnHomeChangesNothing", true,
     [](Scene& scene) { startWith(scene, makePackage(scene.directory, {})); },
     1,
     [](const Scene& scene, const RunResult& run) {
       expectApplicationInstalled(scene.home.installDirectory);
       ASSERT_FALSE(waitForRelaunch(scene.home.installDirectory).empty());
       EXPECT_EQ(relaunchedAs(scene.home.installDirectory).uid, 0);
       EXPECT_EQ(notOwnedBy(scene.home.path, 0), std::vector<std::string>{});
       // In root's own home, killall is given no -u.
       EXPECT_EQ(run.killall, (std::vector<std::string>{"KXGUI", "Kestrix"}));
     }},
};

// gtest prints the parameter as the row's name instead of its raw bytes.
void PrintTo(const UsersHomeCase& c, std::ostream* out) { *out << c.name; }

class UsersHome : public testing::TestWithParam<UsersHomeCase> {};

TEST_P(UsersHome, KeepsTheUsersFilesWholeAndRunsNothingAsAnotherUser) {
  const UsersHomeCase& c = GetParam();
  if (c.needsRoot && !isRoot()) GTEST_SKIP() << "only root can work in another user's home";
  // Braces follow the member order: folder, home, then an empty run, baseline and rootsFile.
  Scene scene{makeScratchDirectory(c.name), makeHome(c.name), {}, {}, {}};
  c.prepare(scene);
  // An ASSERT inside prepare only leaves the lambda, so the body stops here. The long-path row
  // depends on this.
  if (HasFatalFailure()) return;
  ASSERT_FALSE(scene.run.updater.empty());
  // Taken after prepare, so the earlier release that a row installs is part of the baseline.
  scene.before = snapshot(scene.home.installDirectory);

  const RunResult run = runUpdater(scene.run);

  // The exit status is 0 even for rows that expect failure. The outcome is read from the output's
  // ending.
  EXPECT_EQ(run.exitStatus, 0);
  const std::string outcome = c.status == 1 ? kSuccessText : failureText(c.status);
  // The output must end in a newline, the outcome text and a blank line.
  EXPECT_TRUE(run.output.ends_with("\n" + outcome + "\n\n")) << run.output;
  for (const std::string& path : run.temporaryFiles) EXPECT_FALSE(exists(path)) << path;
  EXPECT_EQ(temporaryNamesIn(scene.home.installDirectory), std::vector<std::string>{});
  c.check(scene, run);
}

INSTANTIATE_TEST_SUITE_P(Table, UsersHome, testing::ValuesIn(kCases),
                         caseName<testing::TestParamInfo<UsersHomeCase>>);

}  // namespace
