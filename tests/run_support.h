#pragma once

// Support for end-to-end runs of the built updater: packages made with the
// package tool (or, for malformed ones, with the standard zip tool), a
// throw-away home, and a run under the simulated token that records what the
// updater printed, what the token saw and which waits were asked for.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

inline constexpr char kPackageVersion[] = "5F000000";

struct PackageSpec {
  std::string version = kPackageVersion;
  std::string type;  // empty: no "updtype" entry
  std::size_t imageSize = 100000;
};

struct RunSpec {
  std::string updater;                           // the executable to run (a package)
  std::vector<std::string> tokenOptions;         // kestrix-tokensim options
  std::vector<std::string> wrapper;  // a command that runs the updater, e.g. {"prlimit", "--fsize=N"}
  std::vector<std::string> arguments = {"--nogui"};
  std::optional<std::string> home;               // nullopt: HOME unset
  int waitDivisor = 100;  // waits last 1/divisor of their time; 0: real waits, no recorder
  std::map<std::string, std::string> environment;  // further variables
  // Runs the simulated token and the updater as this user (setpriv); the run's
  // folder becomes the user's. Empty: as the test runs.
  std::string user;
  // Runs only the updater as this user, inside a simulated token that runs as
  // the test does (after the wrapper); the run's folder becomes the user's.
  std::string updaterUser;
};

struct RunResult {
  int exitStatus = -1;  // -1: killed after the time limit
  std::string output;   // the updater's standard output
  std::string errors;   // the standard error of the updater and the simulated token
  std::string report;   // what the simulated token saw
  std::string image;    // the bytes the token received
  std::vector<unsigned> waits;
  std::vector<std::string> temporaryFiles;  // made with mkostemp
  std::vector<std::string> killall;  // the arguments of each killall the run started
  double seconds = 0;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents, unsigned mode = 0644);
bool exists(const std::string& path);
unsigned fileMode(const std::string& path);

// A new, empty directory below the test's scratch folder, which lies in
// $TMPDIR (/tmp when unset).
std::string makeScratchDirectory(const std::string& name);

// A throw-away home with a file in it, and the install directory below it.
struct Home {
  std::string path;
  std::string installDirectory;
};
Home makeHome(const std::string& name);

// Names a parameterised test after its case.
template <typename ParamInfo>
std::string caseName(const ParamInfo& test) {
  return test.param.name;
}

// The image bytes of the given size that test packages carry (deterministic).
std::string imageBytes(std::size_t size);
// The image as the token holds it: whole 64 KiB chunks, padded with 0xFF.
std::string paddedImage(std::size_t size);
// The four application files the packages carry, by their path below DATA/.
const std::map<std::string, std::string>& applicationFiles();

// Checks that the install directory holds the four application files of the
// test packages, each with its contents and its installed mode.
void expectApplicationInstalled(const std::string& installDirectory);

// A package made by the package tool in directory; returns its path.
std::string makePackage(const std::string& directory, const PackageSpec& wanted);
// A package whose archive the standard zip tool makes from these entries.
std::string makeRawPackage(const std::string& directory,
                           const std::map<std::string, std::string>& entries);
// Flips a byte inside the stored data of an entry of the package's archive.
bool damageEntryData(const std::string& package, const std::string& entryName);
// The entries of a well-formed package, to be changed for a malformed one.
std::map<std::string, std::string> packageEntries(const PackageSpec& wanted);

// A run in progress, for tests that act on its windows while it runs.
struct UpdaterProcess {
  pid_t pid = -1;
  std::string directory;  // where its output, report and observations go
  double startSeconds = 0;
  int status = 0;
  bool ended = false;
};

UpdaterProcess startUpdater(const RunSpec& run);
// True once the run has ended (without waiting for it).
bool updaterEnded(UpdaterProcess* process);
// Waits for the run's end (killing it after the time limit) and collects it.
RunResult finishUpdater(UpdaterProcess* process);
RunResult runUpdater(const RunSpec& run);

// The token's commands, in order, from the simulated token's report.
std::vector<std::string> tokenCommands(const std::string& report);

// What the console shows: the progress lines, the line end of the closed
// progress display, and the outcome text.
std::string consoleOutput(const std::vector<unsigned>& progress, bool progressOpened,
                          const std::string& outcome);
std::string failureText(unsigned status);
extern const char kSuccessText[];
extern const char kWrongDeviceText[];

// Waits for the relaunched application's mark in the install directory;
// returns the path it was started as, or "".
std::string waitForRelaunch(const std::string& installDirectory, int milliseconds = 15000);

// Who the relaunched application ran as, and in which session, as it marked
// them before its relaunch mark.
struct RelaunchedAs {
  long uid = -1;
  long session = -1;
};
RelaunchedAs relaunchedAs(const std::string& installDirectory);

// Lets user reach path through its folders (search permission on each folder
// from the scratch root down), and gives path and everything below it to user.
void handToUser(const std::string& path, const std::string& user);
// The user and group ids of an account; -1 when there is none.
uid_t userId(const std::string& user);
gid_t groupId(const std::string& user);
