// The built updater, run end to end against the simulated token in a
// throw-away home, with packages made by the package tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/run_support.h"

namespace {

// 2097152 bytes is 2 MiB, the largest image these tests expect to be accepted, since one byte more
// fails with 0xE00B. With 2048-byte blocks (100000 bytes make 49), it is 1024 blocks, or 32 chunks
// of 32 blocks.
constexpr unsigned kFullImage = 2097152;
// The progress that a 100000-byte image (49 blocks, two chunks) shows.
const std::vector<unsigned> kTwoChunkProgress = {0, 65, 100};
// Milliseconds, in the order the updater asks for them: 1 s after stopping the application, 3 s
// before the probe, 3 s after enter-update and 4 s after finish. Together they make the 11 s the
// real-wait test measures.
const std::vector<unsigned> kWaitsWithFirmware = {1000, 3000, 3000, 4000};
// Without firmware only the first two waits happen, because the enter-update and finish codes are
// never sent.
const std::vector<unsigned> kWaitsWithoutFirmware = {1000, 3000};

// A run counts as writing firmware once the token saw enter-update, even if a later chunk then
// failed.
bool firmwareWasSent(const RunResult& run) {
  return run.report.find("command enter-update") != std::string::npos;
}

// Each file the run made with mkostemp must be gone by the time the run ends, whatever the
// outcome.
void expectNothingLeftInTmp(const RunResult& run) {
  for (const std::string& path : run.temporaryFiles) EXPECT_FALSE(exists(path)) << path;
}

// With the largest accepted image, every chunk of the transfer and the whole install are
// exercised.
TEST(UpdateRun, FlashesTheImageInstallsRecordsAndRelaunches) {
  const std::string directory = makeScratchDirectory("full");
  const std::string package = makePackage(directory, {.imageSize = kFullImage});
  ASSERT_FALSE(package.empty());
  const Home home = makeHome("full");

  const RunResult run = runUpdater({.updater = package, .tokenOptions = {"--no-types"}, .home = home.path});

  EXPECT_EQ(run.exitStatus, 0);
  // Exactly two killall calls are expected, and the one naming KXGUI comes first.
  EXPECT_EQ(run.killall, (std::vector<std::string>{"KXGUI", "Kestrix"}));
  // Progress is the floor of 100 × blocks sent / total blocks, with 32 of 1024 blocks per chunk:
  // after 7 chunks, 21.875 shows as 21; after 8 it is 25.
  const std::vector<unsigned> progress = {0,  3,  6,  9,  12, 15, 18, 21, 25, 28, 31,
                                          34, 37, 40, 43, 46, 50, 53, 56, 59, 62, 65,
                                          68, 71, 75, 78, 81, 84, 87, 90, 93, 96, 100};
  EXPECT_EQ(run.output, consoleOutput(progress, true, kSuccessText));

  // The version query, made of a request and two reads, comes before enter-update, then the chunks
  // follow, then finish.
  std::vector<std::string> expectedCommands = {"version-request", "read-response 4",
                                               "read-response 16", "enter-update"};
  for (unsigned chunk = 0; chunk < 32; ++chunk) {
    // The number after "@" is the chunk's first block: chunk 3 starts at 96.
    expectedCommands.push_back("chunk " + std::to_string(chunk) + " @" + std::to_string(chunk * 32));
  }
  expectedCommands.push_back("finish");
  EXPECT_EQ(tokenCommands(run.report), expectedCommands);
  // Padding changes nothing here, since 2 MiB is 32 whole 64 KiB chunks. Using == inside
  // EXPECT_TRUE keeps a mismatch from printing both 2 MiB strings.
  EXPECT_TRUE(run.image == imageBytes(kFullImage)) << "the token holds another image";

  expectApplicationInstalled(home.installDirectory);
  // The install directory is private to the user (0700), and the settings file is 0600.
  EXPECT_EQ(fileMode(home.installDirectory), 0700u);
  EXPECT_EQ(readFile(home.installDirectory + "/kestrix.cfg"), "FWVER = 5F000000\n");
  EXPECT_EQ(fileMode(home.installDirectory + "/kestrix.cfg"), 0600u);
  EXPECT_EQ(waitForRelaunch(home.installDirectory), home.installDirectory + "/Kestrix");
  EXPECT_EQ(run.waits, kWaitsWithFirmware);
  // Without this assertion, expectNothingLeftInTmp would pass vacuously when no temporary file was
  // recorded.
  ASSERT_FALSE(run.temporaryFiles.empty());
  expectNothingLeftInTmp(run);
}

// The decisions of a run: device type, the "TF" rule, the version check and the
// recorded version. The token reports version 12345678 and the codes AB, CD
// unless its options say otherwise; the package's version is 5F000000.
struct DecisionCase {
  const char* name;
  std::vector<std::string> token;
  const char* packageType;      // "" for no "updtype" entry
  // When set, the settings file is written before the run with this FWVER and a Language line,
  // which the run must keep.
  const char* recordedVersion;  // "FWVER" before the run; nullptr: no settings file
  // Adds "--checkfwver" to the arguments.
  bool checkVersion;
  // Only read when no firmware is written: it picks the wrong-device text over the success text.
  bool wrongDevice;
  bool firmwareWritten;
  bool installed;
  const char* recordedAfter;  // nullptr: no settings file afterwards
};

// Each row reads as a rule. TokenNewerRecordAbove: token 7F000000, recorded 6F000000, package
// 5F000000, so the firmware is written but nothing is installed and the record stays.
// TokenNewerRecordEqual shows that the lower-case "5f000000" still counts as equal.
// QueryFailsOnceIsRetried ends like NoTypeEntryTokenWithBothCodes because the retry returns the
// default codes.
const DecisionCase kDecisionCases[] = {
    // name                               token options                  type    FWVER before  check  wrong  fw     inst   FWVER after
    {"NoTypeEntryTokenWithoutCodes",      {"--no-types"},                "",     nullptr,      false, false, true,  true,  "5F000000"},
    {"NoTypeEntryTokenWithBothCodes",     {},                            "",     nullptr,      false, true,  false, false, nullptr},
    {"TypeEntryMatches",                  {},                            "ABCD", nullptr,      false, false, true,  true,  "5F000000"},
    {"TypeEntryDiffersInSecondCode",      {},                            "ABCE", nullptr,      false, true,  false, false, nullptr},
    {"TypeEntryDiffersInCase",            {},                            "abcd", nullptr,      false, true,  false, false, nullptr},
    {"TypeEntryTokenWithoutCodes",        {"--no-types"},                "ABCD", nullptr,      false, true,  false, false, nullptr},
    {"TfTokenStillUpdatesOnConsole",      {"--types", "TFXY"},           "TFXY", nullptr,      false, false, true,  true,  "5F000000"},
    {"CheckVersionTokenOlder",            {"--no-types"},                "",     nullptr,      true,  false, true,  true,  "5F000000"},
    {"CheckVersionTokenEqual",            {"--no-types", "--firmware-version", "5F000000"}, "", nullptr, true, false, false, true, "5F000000"},
    {"CheckVersionTokenNewerNoRecord",    {"--no-types", "--firmware-version", "7F000000"}, "", nullptr, true, false, false, false, nullptr},
    {"TokenNewerWithoutCheckNoRecord",    {"--no-types", "--firmware-version", "7F000000"}, "", nullptr, false, false, true, false, nullptr},
    {"TokenNewerRecordBelow",             {"--no-types", "--firmware-version", "7F000000"}, "", "50000000", false, false, true, true, "5F000000"},
    {"TokenNewerRecordEqual",             {"--no-types", "--firmware-version", "7F000000"}, "", "5f000000", false, false, true, true, "5F000000"},
    {"TokenNewerRecordAbove",             {"--no-types", "--firmware-version", "7F000000"}, "", "6F000000", false, false, true, false, "6F000000"},
    {"RecordOfZerosCountsAsNone",         {"--no-types", "--firmware-version", "7F000000"}, "", "00000000", false, false, true, false, "00000000"},
    {"QueryFailsTwiceSkipsChecks",        {"--version-fails", "2", "--firmware-version", "7F000000"}, "", nullptr, true, false, true, true, "5F000000"},
    {"QueryFailsOnceIsRetried",           {"--version-fails", "1"},      "",     nullptr,      false, true,  false, false, nullptr},
    {"FinishCodeFailureIsIgnored",        {"--no-types", "--finish-fails"}, "",  nullptr,      false, false, true,  true,  "5F000000"},
};

// Makes gtest print a case by its name rather than as raw struct bytes.
void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }

class UpdateDecisions : public testing::TestWithParam<DecisionCase> {};

TEST_P(UpdateDecisions, DecideFirmwareInstallationAndRecord) {
  const DecisionCase& c = GetParam();
  // Naming the scratch directory and home after the case keeps the cases' files apart.
  const std::string directory = makeScratchDirectory(c.name);
  const std::string package = makePackage(directory, {.type = c.packageType});
  ASSERT_FALSE(package.empty());
  const Home home = makeHome(c.name);
  const std::string settingsPath = home.installDirectory + "/kestrix.cfg";
  if (c.recordedVersion != nullptr) {
    writeFile(settingsPath, std::string("FWVER = ") + c.recordedVersion + "\nLanguage = de\n", 0600);
  }
  // "--nogui" selects console mode, whose output the checks below compare.
  std::vector<std::string> arguments = {"--nogui"};
  if (c.checkVersion) arguments.push_back("--checkfwver");

  const RunResult run = runUpdater(
      {.updater = package, .tokenOptions = c.token, .arguments = arguments, .home = home.path});

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(firmwareWasSent(run), c.firmwareWritten);
  if (c.firmwareWritten) {
    // 100000 bytes become two 64 KiB chunks, so the token holds 131072 bytes, ending in 0xFF
    // padding.
    EXPECT_TRUE(run.image == paddedImage(100000));
    // Only the end of the output is compared here, the success text and a blank line; the progress
    // lines before it are not checked.
    EXPECT_EQ(run.output.substr(run.output.size() - std::string(kSuccessText).size() - 2),
              std::string(kSuccessText) + "\n\n");
  } else {
    const std::string outcome = c.wrongDevice ? kWrongDeviceText : kSuccessText;
    // The progress display opens but shows no line, because no chunk was sent.
    EXPECT_EQ(run.output, consoleOutput({}, true, outcome));
    // Checks every recorded command, so an enter-update that appears under any form is caught.
    for (const std::string& command : tokenCommands(run.report)) {
      EXPECT_EQ(command.find("enter-update"), std::string::npos) << command;
    }
  }
  EXPECT_EQ(exists(home.installDirectory + "/Kestrix"), c.installed);
  if (c.installed) expectApplicationInstalled(home.installDirectory);
  if (c.installed) {
    // A relaunch is expected only when the application was installed.
    EXPECT_FALSE(waitForRelaunch(home.installDirectory).empty());
  }
  if (c.recordedAfter == nullptr) {
    EXPECT_FALSE(exists(settingsPath));
  } else {
    const std::string settings = readFile(settingsPath);
    EXPECT_NE(settings.find(std::string("FWVER = ") + c.recordedAfter + "\n"), std::string::npos)
        << settings;
    if (c.recordedVersion != nullptr) {
      // The Language line written before the run must survive the run's rewrite of FWVER.
      EXPECT_NE(settings.find("Language = de\n"), std::string::npos) << settings;
    }
  }
  // A refused or skipped write leaves only the stop and probe waits.
  EXPECT_EQ(run.waits, c.firmwareWritten ? kWaitsWithFirmware : kWaitsWithoutFirmware);
  expectNothingLeftInTmp(run);
}

// caseName makes each test's name its case name, so names must be valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Table, UpdateDecisions, testing::ValuesIn(kDecisionCases),
                         caseName<testing::TestParamInfo<DecisionCase>>);

// With "--fail-chunk 1:1", chunk 1 fails once. The expected commands show the updater starting
// over from enter-update and chunk 0, not resuming at chunk 1.
TEST(UpdateRun, ARetriedDownloadShowsBothAttemptsAndWaitsForEach) {
  const std::string directory = makeScratchDirectory("retry");
  const std::string package = makePackage(directory, {});
  const Home home = makeHome("retry");

  const RunResult run = runUpdater({.updater = package,
                                    .tokenOptions = {"--no-types", "--fail-chunk", "1:1"},
                                    .home = home.path});

  // The failed attempt adds only its starting 0; the second attempt shows 0, 65 and 100.
  EXPECT_EQ(run.output, consoleOutput({0, 0, 65, 100}, true, kSuccessText));
  const std::vector<std::string> expected = {
      "version-request", "read-response 4", "read-response 16", "enter-update", "chunk 0 @0",
      "chunk 1 @32: failed", "enter-update", "chunk 0 @0", "chunk 1 @32", "finish"};
  EXPECT_EQ(tokenCommands(run.report), expected);
  // The extra 3000 is the wait after the second enter-update: 1000 + 3000 + 3000 + 3000 + 4000.
  EXPECT_EQ(run.waits, (std::vector<unsigned>{1000, 3000, 3000, 3000, 4000}));
}

// Failures: each run ends with its status code, and leaves the token, the
// install directory and /tmp as they were.
struct FailureCase {
  const char* name;
  std::vector<std::string> token;
  std::map<std::string, std::string> changedEntries;  // name -> contents; "" content removes
  std::vector<std::string> removedEntries;
  // When true, a byte in the stored image data is flipped after the archive is made, so the entry
  // no longer matches its stored data.
  bool damagedImage;
  unsigned status;
  // Package faults are found before the progress display opens; token faults come after it opened.
  bool progressOpened;
};

// 0xE00E covers transfer failures after the token was reached; E00B, E00C and E00D are image,
// damaged-data and version faults. ImageLargerThan2MiB carries 2097153 bytes, one past the full
// image.
const FailureCase kFailureCases[] = {
    {"NoToken", {"--no-token"}, {}, {}, false, 0xE002, true},
    {"ChunkAlwaysFails", {"--no-types", "--fail-chunk", "1"}, {}, {}, false, 0xE00E, true},
    {"EnterUpdateFails", {"--no-types", "--enter-update-fails"}, {}, {}, false, 0xE00E, true},
    {"TransportTimeOut", {"--no-types", "--timeout-chunk", "1"}, {}, {}, false, 0xE00E, true},
    {"TokenVanishes", {"--no-types", "--vanish-after-chunk", "0"}, {}, {}, false, 0xE00E, true},
    {"NoImageEntry", {}, {}, {"KXFwUpdateImg.bin"}, false, 0xE00B, false},
    {"EmptyImageEntry", {}, {{"KXFwUpdateImg.bin", ""}}, {}, false, 0xE00B, false},
    {"ImageLargerThan2MiB", {}, {{"KXFwUpdateImg.bin", imageBytes(kFullImage + 1)}}, {}, false, 0xE00B, false},
    {"ImageDataDamaged", {}, {}, {}, true, 0xE00C, false},
    {"NoVersionEntry", {}, {}, {"updver"}, false, 0xE00D, false},
    {"EmptyVersionEntry", {}, {{"updver", ""}}, {}, false, 0xE00D, false},
    {"VersionEntryOf33Bytes", {}, {{"updver", std::string(33, 'A')}}, {}, false, 0xE00D, false},
    {"VersionEntryShorterThan8", {}, {{"updver", "5F00"}}, {}, false, 0xE00D, false},
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class UpdateFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(UpdateFailures, EndWithTheirStatusAndLeaveNothingBehind) {
  const FailureCase& c = GetParam();
  const std::string directory = makeScratchDirectory(c.name);
  // Starts from a well-formed package's entries, so each case differs from it only in its own
  // change.
  std::map<std::string, std::string> entries = packageEntries({});
  for (const auto& [name, contents] : c.changedEntries) entries[name] = contents;
  for (const std::string& name : c.removedEntries) entries.erase(name);
  const std::string package = makeRawPackage(directory, entries);
  ASSERT_FALSE(package.empty());
  if (c.damagedImage) {
    // Asserted, since a package whose image is intact would test nothing here.
    ASSERT_TRUE(damageEntryData(package, "KXFwUpdateImg.bin"));
  }
  const Home home = makeHome(c.name);
  // The earlier program differs from the package's copy by a trailing line, so any overwrite shows
  // in the check below.
  const std::string earlierProgram = applicationFiles().at("Kestrix") + "# earlier release\n";
  writeFile(home.installDirectory + "/Kestrix", earlierProgram, 0700);

  const RunResult run = runUpdater({.updater = package, .tokenOptions = c.token, .home = home.path});

  EXPECT_EQ(run.exitStatus, 0);
  const std::string text = failureText(c.status);
  // For transfer failures the progress lines depend on how far the transfer got, so only the
  // ending is compared. finish must never have been sent.
  if (c.status == 0xE00E) {
    EXPECT_EQ(run.output.substr(run.output.size() - text.size() - 2), text + "\n\n");
    EXPECT_EQ(run.report.find("command finish"), std::string::npos);
  } else {
    EXPECT_EQ(run.output, consoleOutput({}, c.progressOpened, text));
    EXPECT_EQ(run.report.find("command enter-update"), std::string::npos);
  }
  EXPECT_EQ(readFile(home.installDirectory + "/Kestrix"), earlierProgram);
  EXPECT_FALSE(exists(home.installDirectory + "/kestrix.cfg"));
  // Only 500 ms, since no relaunch is expected and a longer wait would only slow the failing case.
  EXPECT_TRUE(waitForRelaunch(home.installDirectory, 500).empty());
  expectNothingLeftInTmp(run);
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateFailures, testing::ValuesIn(kFailureCases),
                         caseName<testing::TestParamInfo<FailureCase>>);

// From "5F000000 and a comment" only "5F000000" is taken, so the update succeeds and exactly that
// is recorded.
TEST(UpdateRun, VersionEntryLongerThan8CountsItsFirst8Characters) {
  const std::string directory = makeScratchDirectory("longver");
  std::map<std::string, std::string> entries = packageEntries({});
  entries["updver"] = "5F000000 and a comment";
  const Home home = makeHome("longver");

  const RunResult run = runUpdater({.updater = makeRawPackage(directory, entries),
                                    .tokenOptions = {"--no-types"},
                                    .home = home.path});

  EXPECT_EQ(run.output, consoleOutput(kTwoChunkProgress, true, kSuccessText));
  EXPECT_EQ(readFile(home.installDirectory + "/kestrix.cfg"), "FWVER = 5F000000\n");
}

// A 3- or 5-byte type behaves like no type entry: a token with codes is refused, and one without
// codes is updated.
TEST(UpdateRun, TypeEntryOf3Or5BytesCountsAsAbsent) {
  for (const std::string type : {"ABC", "ABCDE"}) {
    const std::string directory = makeScratchDirectory("type" + type);
    std::map<std::string, std::string> entries = packageEntries({});
    entries["updtype"] = type;
    const std::string package = makeRawPackage(directory, entries);
    const Home withCodes = makeHome("codes" + type);
    const Home withoutCodes = makeHome("nocodes" + type);

    const RunResult refused = runUpdater({.updater = package, .home = withCodes.path});
    const RunResult updated =
        runUpdater({.updater = package, .tokenOptions = {"--no-types"}, .home = withoutCodes.path});

    EXPECT_EQ(refused.output, consoleOutput({}, true, kWrongDeviceText)) << type;
    EXPECT_EQ(updated.output, consoleOutput(kTwoChunkProgress, true, kSuccessText)) << type;
  }
}

// The bare updater carries no package. It fails with 0xE008 before the progress display opens,
// makes no temporary file and asks only for the first 1 s wait.
TEST(UpdateRun, AnExecutableWithoutPackageEndsWithE008) {
  const Home home = makeHome("nopackage");

  const RunResult run = runUpdater({.updater = KX_UPDATER, .home = home.path});

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output, consoleOutput({}, false, failureText(0xE008)));
  EXPECT_TRUE(run.temporaryFiles.empty());
  EXPECT_EQ(run.waits, std::vector<unsigned>{1000});
}

// Options are whole arguments compared without regard to case; anything else
// is ignored. The token is newer than the package, so the firmware is written
// only when "--checkfwver" did not take effect.
struct OptionCase {
  const char* name;
  std::vector<std::string> arguments;
  bool checkVersion;
};

// Only whole arguments count: "-checkfwver", "--checkfwver=1" and "checkfwver" leave the check off
// in StrangersBeside, so the newer token still gets the firmware.
const OptionCase kOptionCases[] = {
    {"MixedCase", {"--NoGui", "--CheckFwVer"}, true},
    {"Twice", {"--nogui", "--checkfwver", "--NOGUI", "--checkfwver"}, true},
    {"CheckFirst", {"--checkfwver", "--nogui"}, true},
    {"StrangersBeside", {"extra", "--nogui", "-checkfwver", "--checkfwver=1", "checkfwver", "--display=:99"}, false},
};

void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

class UpdateOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(UpdateOptions, SelectConsoleModeAndTheVersionCheck) {
  const OptionCase& c = GetParam();
  const std::string directory = makeScratchDirectory(c.name);
  const std::string package = makePackage(directory, {});
  const Home home = makeHome(c.name);

  const RunResult run = runUpdater(
      {.updater = package,
       .tokenOptions = {"--no-types", "--firmware-version", "7F000000"},
       .arguments = c.arguments,
       .home = home.path});

  // Token 7F000000 is newer than the package's 5F000000, so an effective "--checkfwver" skips the
  // write.
  EXPECT_EQ(firmwareWasSent(run), !c.checkVersion);
  const std::vector<unsigned> progress = c.checkVersion ? std::vector<unsigned>{} : kTwoChunkProgress;
  EXPECT_EQ(run.output, consoleOutput(progress, true, kSuccessText));
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateOptions, testing::ValuesIn(kOptionCases),
                         caseName<testing::TestParamInfo<OptionCase>>);

// With HOME unset the run prints nothing, sends no command to the token and makes no temporary
// file.
TEST(UpdateRun, WithoutHomeEndsAtOnceAndSilently) {
  const std::string directory = makeScratchDirectory("nohome");
  const std::string package = makePackage(directory, {});

  const RunResult run = runUpdater({.updater = package, .tokenOptions = {"--no-types"}, .home = std::nullopt});

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(tokenCommands(run.report).empty());
  EXPECT_TRUE(run.temporaryFiles.empty());
}

// The relaunch starts the installed program and nothing else, whatever the
// home path holds.
TEST(UpdateRun, HostileHomePathsRelaunchOnlyTheInstalledProgram) {
  const std::string base = makeScratchDirectory("hostile");
  // Each home holds shell syntax that, if ever run by a shell, would create a pwned file in base.
  const std::vector<std::string> homes = {
      base + "/with blanks and 'quotes' and \"double\"",
      base + "/$(touch " + base + "/pwned1)",
      base + "/`touch " + base + "/pwned2`",
      base + "/a; touch " + base + "/pwned3 #",
      base + "/line\ntouch " + base + "/pwned4",
      base + "/amp & touch " + base + "/pwned5 | x",
  };
  const std::string package = makePackage(base, {});
  for (const std::string& home : homes) {
    // Puts an empty .profile in each home before its run.
    writeFile(home + "/.profile", "");
    const RunResult run = runUpdater({.updater = package, .tokenOptions = {"--no-types"}, .home = home});

    EXPECT_EQ(run.output, consoleOutput(kTwoChunkProgress, true, kSuccessText)) << home;
    EXPECT_EQ(waitForRelaunch(home + "/.kestrix"), home + "/.kestrix/Kestrix") << home;
  }
  // Any pwned file shows that a home path was run as shell code.
  for (int n = 1; n <= 5; ++n) EXPECT_FALSE(exists(base + "/pwned" + std::to_string(n))) << n;
}

TEST(UpdateRun, HomePathTooLongForTheInstallPathIsNeverCut) {
  const std::string directory = makeScratchDirectory("longhome");
  const std::string package = makePackage(directory, {});
  // 1015 characters and "/.kestrix" make 1024: one more than the path may hold.
  std::string home = directory;
  while (home.size() < 1015) home += "/" + std::string(std::min<std::size_t>(200, 1014 - home.size()), 'h');
  // Segments of "/" and at most 200 'h' are added until the length reaches 1015, and resize trims
  // to exactly 1015. With "/.kestrix" that makes 1024 characters.
  home.resize(1015);

  const RunResult run = runUpdater({.updater = package, .tokenOptions = {"--no-types"}, .home = home});

  // The run ends cleanly without output or token commands rather than using a cut-off install
  // path.
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(tokenCommands(run.report).empty());
}

// The shipped updater with its real waits: 1 s after stopping the application,
// 3 s before the probe, 3 s after the enter-update code and 4 s after the finish
// code, measured from outside.
TEST(UpdateRun, TheShippedUpdaterSpendsItsWaits) {
  const std::string directory = makeScratchDirectory("realwaits");
  const std::string package = makePackage(directory, {});
  const Home home = makeHome("realwaits");

  // waitDivisor 0 keeps the waits real and records none, so only the elapsed time shows them.
  const RunResult run = runUpdater(
      {.updater = package, .tokenOptions = {"--no-types"}, .home = home.path, .waitDivisor = 0});

  EXPECT_EQ(run.output, consoleOutput(kTwoChunkProgress, true, kSuccessText));
  // 11 s is the sum of the four waits; the upper bound of 20 s leaves room for the rest of the
  // run.
  EXPECT_GE(run.seconds, 11.0);
  EXPECT_LT(run.seconds, 20.0);
}

}  // namespace
