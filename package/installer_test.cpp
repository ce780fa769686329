/*
 * Tests installApplication end to end on real directories below a fresh temporary root. Each test
 * has the package tool build a package, cuts the ZIP archive out of it and installs that into
 * ".kestrix" below the root. SetUp fixes the umask at 022 so that modes can be checked exactly,
 * and TearDown restores it and removes the tree. The failure and refusal cases compare snapshots
 * taken before and after a call, so any leftover file, changed content or changed mode shows up.
 * The path, mode and directory lists repeat the layout's lists entry for entry, and a Release is
 * indexed the same way.
 */
#include "package/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The application's files below the install directory, in installation order.
constexpr const char* kFilePaths[] = {
    "Kestrix",
    ".bin/KXGUI",
    ".bin/.locale/de/LC_MESSAGES/KXGUI.mo",
    ".bin/.locale/pl/LC_MESSAGES/KXGUI.mo",
};
constexpr mode_t kFileModes[] = {0700, 0700, 0600, 0600};
// Each directory comes after its parent; the first installation expects each at 0700, the mode
// passed to mkdir, which a umask of 022 leaves as it is.
constexpr const char* kDirectoryPaths[] = {
    ".bin",           ".bin/.locale",    ".bin/.locale/de", ".bin/.locale/de/LC_MESSAGES",
    ".bin/.locale/pl", ".bin/.locale/pl/LC_MESSAGES",
};
using Release = std::array<std::string, 4>;

// A file that cannot be opened adds nothing to the stream, so it reads as an empty string.
std::string readText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void writeText(const fs::path& path, const std::string& content) {
  // Parents are made first, so setup can write a file at any depth.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

mode_t modeOf(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(0, stat(path.c_str(), &status)) << path;
  // The file type bits are masked off, so a directory compares as a bare mode such as 0700.
  return status.st_mode & 07777;
}

// Every file and directory below root with its content ("<dir>" for a
// directory) and mode, to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string content = entry.is_directory() ? "<dir>" : readText(entry.path());
    // Keys are relative paths in a sorted map, so two snapshots are equal exactly when the same
    // entries exist with the same contents and modes.
    entries[fs::relative(entry.path(), root)] = content + " mode " + std::to_string(modeOf(entry.path()));
  }
  return entries;
}

class InstallerTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kxinstallXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root = pattern;
    installDirectory = root / ".kestrix";
    fs::create_directory(installDirectory);
    // Set after the install directory exists; every mode the tests expect assumes this umask.
    savedUmask = umask(022);
  }
  void TearDown() override {
    umask(savedUmask);
    fs::remove_all(root);
  }

  // Builds a package of the release with the package tool and cuts out its
  // ZIP archive, the part after the second package marker.
  std::string archiveOf(const std::string& name, const Release& release) {
    fs::path app = root / (name + "-app");
    for (std::size_t i = 0; i < release.size(); ++i) writeText(app / kFilePaths[i], release[i]);
    // The updater text holds the marker once, so the search that starts just past the first match
    // finds the copy that precedes the archive.
    writeText(root / "updater", "updater program holding its marker KXDATBEG once");
    writeText(root / "image.bin", std::string(4096, '\x5a'));
    fs::path package = root / (name + ".pkg");
    std::string command = std::string(KX_PACK) + " build --updater " + (root / "updater").string() +
                          " --image " + (root / "image.bin").string() + " --version 0102A0B0 --app " +
                          app.string() + " -o " + package.string();
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    std::string bytes = readText(package);
    std::size_t marker = bytes.find("KXDATBEG", bytes.find("KXDATBEG") + 1);
    EXPECT_NE(std::string::npos, marker);
    fs::path archive = root / (name + ".zip");
    // Adding 8 skips the eight characters of the marker itself.
    writeText(archive, bytes.substr(marker + 8));
    return archive;
  }

  // The archive of the release without the entry of one file.
  std::string archiveLacking(std::size_t missing, const Release& release) {
    std::string archive = archiveOf("lacking" + std::to_string(missing), release);
    // "DATA/" is the archive folder the installer reads from; the name carries the index, so each
    // lacking archive is its own file.
    std::string command = "zip -q -d " + archive + " DATA/" + kFilePaths[missing];
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    return archive;
  }

  void expectInstalled(const Release& release) {
    for (std::size_t i = 0; i < release.size(); ++i) {
      fs::path file = installDirectory / kFilePaths[i];
      EXPECT_EQ(release[i], readText(file)) << file;
      EXPECT_EQ(kFileModes[i], modeOf(file)) << file;
    }
  }

  fs::path root;
  fs::path installDirectory;
  mode_t savedUmask = 0;
};

const Release kFirstRelease = {"main program 1", "gui program 1", "german catalogue 1 with more text",
                               "polish catalogue 1"};
// Against the first release, some contents grow and some shrink (for instance the German
// catalogue), so a file written over in place would keep stray bytes.
const Release kSecondRelease = {"main program 2, a longer one", "gui program 2", "de 2",
                                "polish catalogue 2"};

TEST_F(InstallerTest, FirstInstallationMakesTheTreeWithItsModes) {
  ASSERT_TRUE(installApplication(archiveOf("first", kFirstRelease).c_str(), installDirectory.c_str()));
  expectInstalled(kFirstRelease);
  for (const char* directory : kDirectoryPaths) {
    EXPECT_EQ(0700u, modeOf(installDirectory / directory)) << directory;
  }
}

TEST_F(InstallerTest, RepeatedInstallationReplacesEveryFileWhole) {
  ASSERT_TRUE(installApplication(archiveOf("first", kFirstRelease).c_str(), installDirectory.c_str()));
  // Modes changed since the first installation do not survive the next one.
  for (const char* file : kFilePaths) chmod((installDirectory / file).c_str(), 0644);
  ASSERT_TRUE(installApplication(archiveOf("second", kSecondRelease).c_str(), installDirectory.c_str()));
  expectInstalled(kSecondRelease);
}

TEST_F(InstallerTest, LeavesEverythingElseInTheInstallDirectoryAsItWas) {
  fs::create_directory(installDirectory / ".bin");
  // An existing directory keeps its own mode: its mkdir fails and nothing changes its mode
  // afterwards.
  chmod((installDirectory / ".bin").c_str(), 0755);
  writeText(installDirectory / "kestrix.cfg", "FWVER = 01000000\n");
  chmod((installDirectory / "kestrix.cfg").c_str(), 0640);
  writeText(installDirectory / "tokens.db", "kept by the application");
  writeText(installDirectory / ".bin/.locale/fr/LC_MESSAGES/KXGUI.mo", "french catalogue");
  std::map<std::string, std::string> before = snapshot(installDirectory);

  ASSERT_TRUE(installApplication(archiveOf("first", kFirstRelease).c_str(), installDirectory.c_str()));
  std::map<std::string, std::string> after = snapshot(installDirectory);
  // Only paths present before are compared; the newly installed files may be added.
  for (const auto& [path, content] : before) EXPECT_EQ(content, after[path]) << path;
  EXPECT_EQ(0755u, modeOf(installDirectory / ".bin"));
}

// A failed installation leaves the previous release exactly as it was, contents
// and modes, and no file of the new one; a first installation that fails
// leaves the install directory empty.
TEST_F(InstallerTest, FailedInstallationLeavesThePreviousReleaseAsItWas) {
  // One past the last index: the complete archive is used.
  constexpr std::size_t kNoneMissing = 4;
  struct Case {
    std::string name;
    bool earlierRelease;
    std::size_t missing;       // the entry the archive lacks
    bool lastPlaceIsDirectory;  // a directory where the last file goes: the others are put back
  };
  std::vector<Case> cases;
  // A missing entry stops the writing phase, so no previous file has been moved yet.
  for (std::size_t missing = 0; missing < 4; ++missing) {
    cases.push_back({"over a release, missing entry " + std::to_string(missing), true, missing, false});
  }
  // Every directory the call made is removed again, so the empty install directory is expected
  // back.
  cases.push_back({"first installation, missing last entry", false, 3, false});
  // The last rename of the old file aside fails on a directory with contents, so the three files
  // already placed must be put back in reverse order.
  cases.push_back({"last place taken by a directory", true, kNoneMissing, true});
  const std::string complete = archiveOf("second", kSecondRelease);
  for (const Case& c : cases) {
    fs::remove_all(installDirectory);
    fs::create_directory(installDirectory);
    if (c.earlierRelease) {
      ASSERT_TRUE(installApplication(archiveOf("first", kFirstRelease).c_str(), installDirectory.c_str()));
      // Changed modes show that a restore returns the previous files' modes, not the layout's.
      chmod((installDirectory / kFilePaths[0]).c_str(), 0750);
      chmod((installDirectory / kFilePaths[2]).c_str(), 0644);
    }
    if (c.lastPlaceIsDirectory) {
      fs::remove(installDirectory / kFilePaths[3]);
      // writeText makes the directory in the place of the last file, with a file inside it.
      writeText(installDirectory / kFilePaths[3] / "inside", "a file in the way");
    }
    const std::map<std::string, std::string> before = snapshot(installDirectory);
    const std::string archive = c.missing == kNoneMissing ? complete : archiveLacking(c.missing, kSecondRelease);

    EXPECT_FALSE(installApplication(archive.c_str(), installDirectory.c_str())) << c.name;
    EXPECT_EQ(before, snapshot(installDirectory)) << c.name;
  }
}

TEST_F(InstallerTest, RefusesWithoutTouchingAnything) {
  std::string archive = archiveOf("first", kFirstRelease);
  ASSERT_TRUE(installApplication(archive.c_str(), installDirectory.c_str()));
  // An install directory whose own path fits, but whose deepest file's would not.
  fs::path deep = root;
  while (deep.string().size() < 800) deep /= std::string(150, 'd');
  fs::path longInstallDirectory = deep / std::string(1000 - deep.string().size() - 1, 'k');
  ASSERT_EQ(1000u, longInstallDirectory.string().size());
  // "/Kestrix" makes 1008 characters and fits, but the catalogue paths add 37 characters to 1037,
  // past the 1024-byte buffer, so composing fails before anything is touched.
  writeText(longInstallDirectory / "Kestrix", "old main program");
  struct Case {
    const char* name;
    const char* archive;
    const char* installDirectory;
    fs::path watched;
  } cases[] = {
      {"null archive path", nullptr, installDirectory.c_str(), installDirectory},
      {"null install directory", archive.c_str(), nullptr, installDirectory},
      {"path longer than 1023 characters", archive.c_str(), longInstallDirectory.c_str(),
       longInstallDirectory},
  };
  for (const Case& c : cases) {
    // Each case watches the tree it would have changed; the old file shows the long directory was
    // left as it was.
    std::map<std::string, std::string> before = snapshot(c.watched);
    EXPECT_FALSE(installApplication(c.archive, c.installDirectory)) << c.name;
    EXPECT_EQ(before, snapshot(c.watched)) << c.name;
  }
}

}  // namespace
