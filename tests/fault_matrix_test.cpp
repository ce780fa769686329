// The fault matrix: one run of the built updater per fault, with every command
// to the simulated token failing at every position (once, always, as a
// transport time-out behind GOOD status, or by the token vanishing) and the
// file system failing under the temporary archive, the install directory and
// the settings file. Every row must end with exit status 0 and its outcome,
// leave no temporary archive and no partial settings file, and never report a
// success when the firmware was not fully written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/run_support.h"

namespace {

namespace fs = std::filesystem;

// Three chunks: 74 blocks of 2048 bytes, the last one partly filled.
constexpr std::size_t kImageSize = 150000;
const std::vector<unsigned> kWholeDownload = {0, 43, 86, 100};
constexpr char kEveryTime[] = "1000000";  // a failure count that never runs out

// The settings before each run, and after a run that recorded the package's
// version: a rewrite reverses the order of the lines.
constexpr char kPreviousSettings[] = "Language = de\nFWVER = 6F000000\n";
constexpr char kRecordedSettings[] = "FWVER = 5F000000\nLanguage = de\n";
// A settings file larger than the temporary archive, and a file-size limit
// between the two: the archive is written, the settings rewrite is not.
constexpr int kSettingsLimit = 180000;
constexpr int kArchiveLimit = 65536;

// What the token holds after the run.
enum class Firmware {
  notWritten,  // no chunk of the last attempt arrived
  written,     // the whole image, and the finish code
  unfinished,  // the whole image, but no finish code
  partial,     // some chunks of the last attempt
};

enum class FileSystemFault {
  none,
  tmpFull,                   // a 16 KiB file system over /tmp
  tmpReadOnly,               // a read-only file system over /tmp
  archiveBeyondSizeLimit,    // a file-size limit below the temporary archive's size
  installDirectoryReadOnly,  // $HOME/.kestrix bound read-only over itself
  settingsReadOnly,          // kestrix.cfg bound read-only over itself
  settingsIsDirectory,       // kestrix.cfg is an empty directory
  settingsBeyondSizeLimit,   // a file-size limit below the rewritten settings file's size
};

struct FaultCase {
  const char* name;
  std::vector<std::string> token;  // kestrix-tokensim options
  FileSystemFault fileSystem;
  std::vector<unsigned> progress;
  unsigned status;  // 1: success
  Firmware firmware;
  bool installed;
  bool recorded;  // "FWVER" holds the package's version afterwards
};

// A token newer than the package: with "--checkfwver" a version query that
// succeeds leaves firmware and application alone, one that fails twice counts
// as version 00000000 and lets both be written.
std::vector<std::string> newer(std::vector<std::string> faults) {
  faults.insert(faults.begin(), {"--firmware-version", "7F000000"});
  return faults;
}

using enum Firmware;
using enum FileSystemFault;

// clang-format off
const FaultCase kFaultCases[] = {
    // name                           token options                                          file system               progress             status  firmware    inst   FWVER
    // The version query: the version request, the header read, the whole-response read.
    {"VersionRequestFailsOnce",        newer({"--version-fails", "1"}),                       none,                     {},                  1,      notWritten, false, false},
    {"VersionRequestFailsAlways",      newer({"--version-fails", kEveryTime}),                none,                     kWholeDownload,      1,      written,    true,  true},
    {"VersionRequestTimesOutOnce",     newer({"--version-fails", "1", "--fail-with", "time-out"}), none,                {},                  1,      notWritten, false, false},
    {"VersionRequestTimesOutAlways",   newer({"--version-fails", kEveryTime, "--fail-with", "time-out"}), none,         kWholeDownload,      1,      written,    true,  true},
    {"VersionRequestVanishes",         newer({"--version-fails", "1", "--fail-with", "vanish"}), none,                  {},                  0xE00E, notWritten, false, false},
    {"HeaderReadFailsOnce",            newer({"--fail-read", "0:1"}),                         none,                     {},                  1,      notWritten, false, false},
    {"HeaderReadFailsAlways",          newer({"--fail-read", "0"}),                           none,                     kWholeDownload,      1,      written,    true,  true},
    {"HeaderReadTimesOutOnce",         newer({"--fail-read", "0:1", "--fail-with", "time-out"}), none,                  {},                  1,      notWritten, false, false},
    {"HeaderReadTimesOutAlways",       newer({"--fail-read", "0", "--fail-with", "time-out"}), none,                    kWholeDownload,      1,      written,    true,  true},
    {"HeaderReadVanishes",             newer({"--fail-read", "0", "--fail-with", "vanish"}),  none,                     {},                  0xE00E, notWritten, false, false},
    {"HeaderReadShort",                newer({"--short-reads"}),                              none,                     kWholeDownload,      1,      written,    true,  true},
    {"HeaderAnnouncesNoRecord",        newer({"--bad-record-length"}),                        none,                     kWholeDownload,      1,      written,    true,  true},
    {"RecordReadFailsOnce",            newer({"--fail-read", "1:1"}),                         none,                     {},                  1,      notWritten, false, false},
    {"RecordReadFailsAlways",          newer({"--fail-read", "1"}),                           none,                     kWholeDownload,      1,      written,    true,  true},
    {"RecordReadTimesOutOnce",         newer({"--fail-read", "1:1", "--fail-with", "time-out"}), none,                  {},                  1,      notWritten, false, false},
    {"RecordReadTimesOutAlways",       newer({"--fail-read", "1", "--fail-with", "time-out"}), none,                    kWholeDownload,      1,      written,    true,  true},
    {"RecordReadVanishes",             newer({"--fail-read", "1", "--fail-with", "vanish"}),  none,                     {},                  0xE00E, notWritten, false, false},
    // The download: the enter-update code, the first, middle and last chunk, the finish code.
    {"EnterUpdateFailsOnce",           {"--enter-update-fails=1"},                            none,                     kWholeDownload,      1,      written,    true,  true},
    {"EnterUpdateFailsAlways",         {"--enter-update-fails"},                              none,                     {},                  0xE00E, notWritten, false, false},
    {"EnterUpdateTimesOutOnce",        {"--enter-update-fails=1", "--fail-with", "time-out"}, none,                     kWholeDownload,      1,      written,    true,  true},
    {"EnterUpdateTimesOutAlways",      {"--enter-update-fails", "--fail-with", "time-out"},   none,                     {},                  0xE00E, notWritten, false, false},
    {"EnterUpdateVanishes",            {"--enter-update-fails", "--fail-with", "vanish"},     none,                     {},                  0xE00E, notWritten, false, false},
    {"FirstChunkFailsOnce",            {"--fail-chunk", "0:1"},                               none,                     kWholeDownload,      1,      written,    true,  true},
    {"FirstChunkFailsAlways",          {"--fail-chunk", "0"},                                 none,                     {},                  0xE00E, notWritten, false, false},
    {"FirstChunkTimesOutOnce",         {"--fail-chunk", "0:1", "--fail-with", "time-out"},    none,                     kWholeDownload,      1,      written,    true,  true},
    {"FirstChunkTimesOutAlways",       {"--fail-chunk", "0", "--fail-with", "time-out"},      none,                     {},                  0xE00E, notWritten, false, false},
    {"FirstChunkVanishes",             {"--fail-chunk", "0", "--fail-with", "vanish"},        none,                     {},                  0xE00E, notWritten, false, false},
    {"MiddleChunkFailsOnce",           {"--fail-chunk", "1:1"},                               none,                     {0, 0, 43, 86, 100}, 1,      written,    true,  true},
    {"MiddleChunkFailsAlways",         {"--fail-chunk", "1"},                                 none,                     {0, 0},              0xE00E, partial,    false, false},
    {"MiddleChunkTimesOutOnce",        {"--fail-chunk", "1:1", "--fail-with", "time-out"},    none,                     {0, 0, 43, 86, 100}, 1,      written,    true,  true},
    {"MiddleChunkTimesOutAlways",      {"--fail-chunk", "1", "--fail-with", "time-out"},      none,                     {0, 0},              0xE00E, partial,    false, false},
    {"MiddleChunkVanishes",            {"--fail-chunk", "1", "--fail-with", "vanish"},        none,                     {0},                 0xE00E, partial,    false, false},
    {"LastChunkFailsOnce",             {"--fail-chunk", "2:1"},                               none,                     {0, 43, 0, 43, 86, 100}, 1,  written,    true,  true},
    {"LastChunkFailsAlways",           {"--fail-chunk", "2"},                                 none,                     {0, 43, 0, 43},      0xE00E, partial,    false, false},
    {"LastChunkTimesOutOnce",          {"--fail-chunk", "2:1", "--fail-with", "time-out"},    none,                     {0, 43, 0, 43, 86, 100}, 1,  written,    true,  true},
    {"LastChunkTimesOutAlways",        {"--fail-chunk", "2", "--fail-with", "time-out"},      none,                     {0, 43, 0, 43},      0xE00E, partial,    false, false},
    {"LastChunkVanishes",              {"--fail-chunk", "2", "--fail-with", "vanish"},        none,                     {0, 43},             0xE00E, partial,    false, false},
    // The finish code goes out once per download, so once and always are the same;
    // its outcome is ignored.
    {"FinishFails",                    {"--finish-fails"},                                    none,                     kWholeDownload,      1,      unfinished, true,  true},
    {"FinishTimesOut",                 {"--finish-fails", "--fail-with", "time-out"},         none,                     kWholeDownload,      1,      unfinished, true,  true},
    {"FinishVanishes",                 {"--finish-fails", "--fail-with", "vanish"},           none,                     kWholeDownload,      1,      unfinished, true,  true},
    // The file system. A failed installation or settings store does not fail the run.
    {"TmpFull",                        {},                                                    tmpFull,                  {},                  0xE00A, notWritten, false, false},
    {"TmpReadOnly",                    {},                                                    tmpReadOnly,              {},                  0xE009, notWritten, false, false},
    {"ArchiveBeyondFileSizeLimit",     {},                                                    archiveBeyondSizeLimit,   {},                  0xE00A, notWritten, false, false},
    {"InstallDirectoryReadOnly",       {},                                                    installDirectoryReadOnly, kWholeDownload,      1,      written,    false, false},
    {"SettingsFileReadOnly",           {},                                                    settingsReadOnly,         kWholeDownload,      1,      written,    true,  false},
    {"SettingsFileIsDirectory",        {},                                                    settingsIsDirectory,      kWholeDownload,      1,      written,    true,  false},
    {"SettingsBeyondFileSizeLimit",    {},                                                    settingsBeyondSizeLimit,  kWholeDownload,      1,      written,    true,  false},
};
// clang-format on

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }


bool needsMountNamespace(FileSystemFault fault) {
  return fault == tmpFull || fault == tmpReadOnly || fault == installDirectoryReadOnly ||
         fault == settingsReadOnly;
}

bool mountsOwnTmp(FileSystemFault fault) { return fault == tmpFull || fault == tmpReadOnly; }

// Root can make a private mount namespace; elsewhere those rows are skipped.
bool canMountPrivately() {
  static const bool can = std::system("unshare -m mount -t tmpfs tmpfs /tmp 2>/dev/null") == 0;
  return can;
}

// Runs the updater in a private mount namespace after setup; with listing, the
// names left in /tmp go there afterwards (the namespace's /tmp ends with it).
std::vector<std::string> inMountNamespace(const std::string& setup, const std::string& listing = "") {
  std::string script = setup + " || exit 125\n\"$@\"\nstatus=$?\n";
  if (!listing.empty()) script += "ls -A /tmp > '" + listing + "'\n";
  return {"unshare", "-m", "sh", "-c", script + "exit $status", "sh"};
}

std::string readOnlyBind(const std::string& path) {
  return "mount --bind '" + path + "' '" + path + "' && mount -o remount,bind,ro '" + path + "'";
}

// Many entries: the rewrite comes to more bytes than the temporary archive.
std::string largeSettings() {
  std::string settings = kPreviousSettings;
  for (int entry = 0; entry < 250; ++entry) {
    settings += "Entry" + std::to_string(entry) + " = " + std::string(900, 'v') + "\n";
  }
  return settings;
}

// Prepares the install directory for the fault and returns the command that
// runs the updater.
std::vector<std::string> prepareFileSystemFault(FileSystemFault fault, const std::string& home,
                                                const std::string& listing) {
  const std::string installDirectory = home + "/.kestrix";
  switch (fault) {
    case tmpFull: return inMountNamespace("mount -t tmpfs -o size=16k tmpfs /tmp", listing);
    case tmpReadOnly: return inMountNamespace("mount -t tmpfs -o ro tmpfs /tmp", listing);
    case archiveBeyondSizeLimit: return {"prlimit", "--fsize=" + std::to_string(kArchiveLimit)};
    case installDirectoryReadOnly: return inMountNamespace(readOnlyBind(installDirectory));
    case settingsReadOnly: return inMountNamespace(readOnlyBind(installDirectory + "/kestrix.cfg"));
    case settingsIsDirectory:
      fs::remove(installDirectory + "/kestrix.cfg");
      fs::create_directory(installDirectory + "/kestrix.cfg");
      return {};
    case settingsBeyondSizeLimit:
      writeFile(installDirectory + "/kestrix.cfg", largeSettings(), 0600);
      return {"prlimit", "--fsize=" + std::to_string(kSettingsLimit)};
    case none: return {};
  }
  return {};
}

Firmware firmwareOnToken(const RunResult& run) {
  if (run.image.empty()) return notWritten;
  if (run.image != paddedImage(kImageSize)) return partial;
  return run.report.find("finished yes\n") != std::string::npos ? written : unfinished;
}

bool enterUpdateSent(const RunResult& run) {
  for (const std::string& command : tokenCommands(run.report)) {
    if (command.starts_with("enter-update")) return true;
  }
  return false;
}

bool applicationInstalled(const std::string& installDirectory) {
  for (const auto& [path, contents] : applicationFiles()) {
    if (readFile(installDirectory + "/" + path) != contents) return false;
  }
  return true;
}

// Temporary settings files are made beside kestrix.cfg.
std::vector<std::string> leftBesideSettings(const std::string& installDirectory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(installDirectory)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("kestrix.cfg.")) names.push_back(name);
  }
  return names;
}

class FaultMatrix : public testing::TestWithParam<FaultCase> {
 protected:
  // The scratch folder (package, home, observations) and the simulated token's
  // test bed must stay visible when a run mounts its own /tmp.
  static void SetUpTestSuite() { setenv("TMPDIR", "/var/tmp", 1); }
};

TEST_P(FaultMatrix, EndsWithItsOutcomeAndLeavesNothingHalfDone) {
  const FaultCase& c = GetParam();
  if (needsMountNamespace(c.fileSystem) && !canMountPrivately()) {
    GTEST_SKIP() << "no private mount namespace here (it needs root)";
  }
  const std::string directory = makeScratchDirectory(c.name);
  const std::string package = makePackage(directory, {.type = "ABCD", .imageSize = kImageSize});
  ASSERT_FALSE(package.empty());
  const std::string home = directory + "/home";
  const std::string installDirectory = home + "/.kestrix";
  const std::string settingsPath = installDirectory + "/kestrix.cfg";
  const std::string earlierProgram = applicationFiles().at("Kestrix") + "# earlier release\n";
  writeFile(installDirectory + "/Kestrix", earlierProgram, 0700);
  writeFile(settingsPath, kPreviousSettings, 0600);
  const std::string tmpListing = directory + "/tmp-after";
  const std::vector<std::string> wrapper = prepareFileSystemFault(c.fileSystem, home, tmpListing);
  const std::string previousSettings = readFile(settingsPath);

  const RunResult run = runUpdater({.updater = package,
                                    .tokenOptions = c.token,
                                    .wrapper = wrapper,
                                    .arguments = {"--nogui", "--checkfwver"},
                                    .home = home});

  EXPECT_EQ(run.exitStatus, 0);
  // Extraction failures end the run before the progress display opens.
  const bool progressOpened = c.status != 0xE009 && c.status != 0xE00A;
  const std::string outcome = c.status == 1 ? kSuccessText : failureText(c.status);
  EXPECT_EQ(run.output, consoleOutput(c.progress, progressOpened, outcome));
  EXPECT_EQ(firmwareOnToken(run), c.firmware) << run.report;
  if (c.status == 1 && enterUpdateSent(run)) {
    EXPECT_TRUE(run.image == paddedImage(kImageSize)) << "success reported for an image not written";
  }

  EXPECT_EQ(applicationInstalled(installDirectory), c.installed);
  if (!c.installed) {
    EXPECT_EQ(readFile(installDirectory + "/Kestrix"), earlierProgram);
  }
  if (c.fileSystem == settingsIsDirectory) {
    EXPECT_TRUE(fs::is_empty(settingsPath));
  } else {
    EXPECT_EQ(readFile(settingsPath), c.recorded ? kRecordedSettings : previousSettings);
  }
  EXPECT_EQ(leftBesideSettings(installDirectory), std::vector<std::string>{});

  // Only a read-only /tmp keeps the temporary archive from being made at all.
  EXPECT_EQ(run.temporaryFiles.empty(), c.fileSystem == tmpReadOnly);
  for (const std::string& path : run.temporaryFiles) EXPECT_FALSE(exists(path)) << path;
  if (mountsOwnTmp(c.fileSystem)) {
    EXPECT_TRUE(exists(tmpListing));
    EXPECT_EQ(readFile(tmpListing), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FaultMatrix, testing::ValuesIn(kFaultCases),
                         caseName<testing::TestParamInfo<FaultCase>>);

}  // namespace
