#include "tests/run_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "package/layout.h"

extern char** environ;

namespace fs = std::filesystem;

const char kSuccessText[] =
    "Update successfully performed.\n\nYou can now continue to use your  Kestrix\xC2\xAE USB.";
const char kWrongDeviceText[] =
    "Update cannot be performed.\n\nThis update package is not supposed to be used with the "
    "connected device type.";

namespace {

// finishUpdater kills the whole process group of a run that lasts longer than this.
constexpr std::chrono::seconds kRunTimeLimit(120);

// One scratch folder per test process, removed when the process ends.
struct ScratchRoot {
  std::string path;
  // TMPDIR is used only when set and not empty. If mkdtemp fails, path stays empty and the
  // destructor removes nothing.
  ScratchRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/kestrix-e2e.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~ScratchRoot() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// The static is made on first use and destroyed when the process exits, which removes the folder.
ScratchRoot& scratchRoot() {
  static ScratchRoot root;
  return root;
}

// The pointers point into the strings themselves, so the vector of strings must outlive the result
// and must not change size. The trailing null ends the list as execvp and execvpe require.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs a command in directory and returns its exit status.
int runCommand(std::vector<std::string> arguments, const std::string& directory) {
  // The child exits with 126 if it cannot enter the directory and 127 if the exec fails. A command
  // ended by a signal gives -1.
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::vector<char*> argv = pointersTo(arguments);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The names include '=' and match only at the start, so a variable such as PATHS is not counted as
// PATH. environmentFor sets each of these itself.
bool isReplacedVariable(const std::string& entry) {
  for (const char* name :
       {"HOME=", "LD_PRELOAD=", "KX_OBSERVE_LOG=", "KX_WAIT_DIVISOR=", "PATH=", "KX_KILLALL_LOG="}) {
    if (entry.rfind(name, 0) == 0) return true;
  }
  return false;
}

// The preload library, copied into the scratch folder once: a run that mounts
// its own /tmp still finds it when the build lies below /tmp.
const std::string& observePreload() {
  // The lambda runs once, so every run shares the same copy.
  static const std::string copy = [] {
    const std::string path = scratchRoot().path + "/observe_preload.so";
    fs::copy_file(KX_OBSERVE, path, fs::copy_options::overwrite_existing);
    return path;
  }();
  return copy;
}

// A stand-in for killall, first on the runs' PATH: it records its arguments
// and stops nothing.
const std::string& killallStandIn() {
  static const std::string folder = [] {
    const std::string path = scratchRoot().path + "/bin";
    // Each call appends all its arguments as one line to the log that KX_KILLALL_LOG names.
    // finishUpdater reads these lines into result.killall.
    writeFile(path + "/killall", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$KX_KILLALL_LOG\"\n", 0755);
    return path;
  }();
  return folder;
}

// The simulated token's tool, copied into the scratch folder, where another
// user can reach it.
const std::string& tokenSimulator() {
  static const std::string copy = [] {
    const std::string path = scratchRoot().path + "/kestrix-tokensim";
    fs::copy_file(KX_TOKENSIM, path, fs::copy_options::overwrite_existing);
    return path;
  }();
  return copy;
}

std::vector<std::string> environmentFor(const RunSpec& run, const std::string& directory) {
  const std::string observeLog = directory + "/observed";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The name is the text before the first '='. An entry with no '=' is compared whole.
    const bool givenByRun = run.environment.count(text.substr(0, text.find('='))) != 0;
    if (!isReplacedVariable(text) && !givenByRun) environment.push_back(text);
  }
  const char* path = std::getenv("PATH");
  environment.push_back("PATH=" + killallStandIn() + ":" +
                        (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
  environment.push_back("KX_KILLALL_LOG=" + directory + "/killall");
  if (run.home) environment.push_back("HOME=" + *run.home);
  if (run.waitDivisor > 0) {
    environment.push_back("LD_PRELOAD=" + observePreload());
    environment.push_back("KX_OBSERVE_LOG=" + observeLog);
    environment.push_back("KX_WAIT_DIVISOR=" + std::to_string(run.waitDivisor));
  }
  for (const auto& [name, value] : run.environment) environment.push_back(name + "=" + value);
  return environment;
}

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(readFile(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

void readObservations(const std::string& observeLog, RunResult* result) {
  std::istringstream lines(readFile(observeLog));
  std::string kind;
  std::string value;
  // The log is read as whitespace-separated pairs: "wait 3000" adds 3000 to waits, and "temporary
  // <path>" adds the path. Other kinds are skipped.
  while (lines >> kind >> value) {
    if (kind == "wait") result->waits.push_back(static_cast<unsigned>(std::stoul(value)));
    if (kind == "temporary") result->temporaryFiles.push_back(value);
  }
}

}  // namespace

// A file that cannot be opened yields an empty string. Callers rely on this for outputs a run did
// not produce.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// Parent folders are made first. The mode is applied after writing, so it replaces whatever the
// umask gave.
void writeFile(const std::string& path, const std::string& contents, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat info {};
  // lstat counts a dangling symbolic link as existing.
  return lstat(path.c_str(), &info) == 0;
}

unsigned fileMode(const std::string& path) {
  struct stat info {};
  // A path that cannot be stat'ed gives 0. Otherwise the permission bits and the setuid, setgid
  // and sticky bits are kept.
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string makeScratchDirectory(const std::string& name) {
  static int count = 0;
  // One counter is shared by all names, so two calls with "run" give run-1 and run-2, never the
  // same folder.
  std::string path = scratchRoot().path + "/" + name + "-" + std::to_string(++count);
  fs::create_directories(path);
  return path;
}

Home makeHome(const std::string& name) {
  // Only the home folder and an empty .profile are made. The install directory is not created, so
  // a test can check whether the updater made it.
  Home home{makeScratchDirectory(name) + "/home", ""};
  home.installDirectory = home.path + "/.kestrix";
  writeFile(home.path + "/.profile", "");
  return home;
}

// A linear congruential sequence whose top byte forms each image byte. It always starts from the
// same state, so equal sizes give equal bytes and a saved image can be compared with imageBytes.
std::string imageBytes(std::size_t size) {
  std::string image(size, '\0');
  std::uint32_t state = 0x2545F491;
  for (char& byte : image) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return image;
}

std::string paddedImage(std::size_t size) {
  // The size is rounded up to whole 64 KiB chunks filled with 0xFF. For example, 70000 gives 2
  // chunks and 61072 bytes of padding, 65536 gives none, and 0 gives an empty string.
  const std::size_t chunks = (size + 65535) / 65536;
  return imageBytes(size) + std::string(chunks * 65536 - size, '\xFF');
}

const std::map<std::string, std::string>& applicationFiles() {
  // The main program marks its relaunch beside itself: first its user id and
  // session, then the path it was started as.
  static const std::map<std::string, std::string> files = {
      {"Kestrix",
       "#!/bin/sh\n"
       "folder=$(dirname -- \"$0\")\n"
       "set -- $(cat /proc/$$/stat)\n"
       "printf '%s %s\\n' \"$(id -u)\" \"$6\" > \"$folder/relaunched-as\"\n"
       "printf '%s' \"$0\" > \"$folder/relaunched\"\n"},
      {".bin/KXGUI", "#!/bin/sh\nexit 0\n"},
      {".bin/.locale/de/LC_MESSAGES/KXGUI.mo", "de catalogue\n"},
      {".bin/.locale/pl/LC_MESSAGES/KXGUI.mo", "pl catalogue, a little longer\n"},
  };
  return files;
}

void expectApplicationInstalled(const std::string& installDirectory) {
  // at() throws if layout.h names a file this map does not hold.
  for (const ApplicationFile& file : kApplicationFiles) {
    const std::string installed = installDirectory + "/" + file.path;
    EXPECT_EQ(readFile(installed), applicationFiles().at(file.path)) << file.path;
    EXPECT_EQ(fileMode(installed), file.mode) << file.path;
  }
}

std::string makePackage(const std::string& directory, const PackageSpec& wanted) {
  const std::string app = directory + "/app";
  // Every application file is written with mode 0755, whatever kApplicationFiles says.
  for (const auto& [path, contents] : applicationFiles()) writeFile(app + "/" + path, contents, 0755);
  writeFile(directory + "/image.bin", imageBytes(wanted.imageSize));
  const std::string package = directory + "/kestrix-update";
  std::vector<std::string> arguments = {KX_PACK,   "build",     "--updater", KX_UPDATER,
                                        "--image", directory + "/image.bin", "--version",
                                        wanted.version, "--app",  app,         "-o",
                                        package};
  if (!wanted.type.empty()) {
    arguments.push_back("--type");
    arguments.push_back(wanted.type);
  }
  // An empty path signals that the packing tool failed.
  if (runCommand(arguments, directory) != 0) return "";
  return package;
}

std::map<std::string, std::string> packageEntries(const PackageSpec& wanted) {
  // These are the archive entries makePackage's inputs stand for, keyed by name, for use with
  // makeRawPackage.
  std::map<std::string, std::string> entries = {{"KXFwUpdateImg.bin", imageBytes(wanted.imageSize)},
                                                {"updver", wanted.version}};
  if (!wanted.type.empty()) entries["updtype"] = wanted.type;
  for (const auto& [path, contents] : applicationFiles()) entries["DATA/" + path] = contents;
  return entries;
}

std::string makeRawPackage(const std::string& directory,
                           const std::map<std::string, std::string>& entries) {
  const std::string staging = directory + "/raw";
  // -X leaves out extra file attributes and -D leaves out folder entries, so the archive holds
  // only the named files.
  std::vector<std::string> arguments = {"zip", "-q", "-X", "-D", "archive.zip"};
  for (const auto& [name, contents] : entries) {
    writeFile(staging + "/" + name, contents);
    arguments.push_back(name);
  }
  if (runCommand(arguments, staging) != 0) return "";
  const std::string package = directory + "/kestrix-update";
  // The archive follows the updater binary and the KXDATBEG marker.
  writeFile(package, readFile(KX_UPDATER) + "KXDATBEG" + readFile(staging + "/archive.zip"), 0755);
  return package;
}

bool damageEntryData(const std::string& package, const std::string& entryName) {
  std::string bytes = readFile(package);
  // A local file header: signature, 26 bytes of fields, the name, the extra field.
  const std::string header = std::string("PK\x03\x04", 4);
  // Each 16-bit header field is read little-endian: the name length at offset 26 and the
  // extra-field length at 28. Data starts after the 30 fixed bytes, the name and the extra field.
  for (std::size_t at = bytes.find(header); at != std::string::npos; at = bytes.find(header, at + 1)) {
    auto field = [&](std::size_t offset) {
      return static_cast<unsigned char>(bytes[at + offset]) |
             static_cast<unsigned char>(bytes[at + offset + 1]) << 8;
    };
    const std::size_t nameLength = field(26);
    if (bytes.compare(at + 30, nameLength, entryName) != 0) continue;
    const std::size_t data = at + 30 + nameLength + field(28);
    // One byte 1000 bytes into the entry's stored data is flipped, so the entry must hold more
    // than 1000 bytes. The function returns false if no header carries the name.
    bytes[data + 1000] = static_cast<char>(bytes[data + 1000] ^ 0x55);
    writeFile(package, bytes, 0755);
    return true;
  }
  return false;
}

double secondsNow() {
  // The steady clock keeps run durations unaffected by changes to the wall clock.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

UpdaterProcess startUpdater(const RunSpec& run) {
  UpdaterProcess process;
  process.directory = makeScratchDirectory("run");
  const std::string outputPath = process.directory + "/output";
  const std::string errorsPath = process.directory + "/errors";
  std::vector<std::string> arguments;
  // The command line is: token tool (under setpriv when run.user is set), tokenOptions, --report,
  // --save-image, --, wrapper, an optional setpriv for updaterUser, then the updater and its
  // arguments. The token tool therefore starts everything after -- as its child.
  if (run.user.empty()) {
    arguments.push_back(KX_TOKENSIM);
  } else {
    // The run folder goes to that user so the token tool running as them can write the report and
    // image there.
    handToUser(process.directory, run.user);
    arguments = {"setpriv",
                 "--reuid=" + std::to_string(userId(run.user)),
                 "--regid=" + std::to_string(groupId(run.user)),
                 "--init-groups",
                 "--",
                 tokenSimulator()};
  }
  arguments.insert(arguments.end(), run.tokenOptions.begin(), run.tokenOptions.end());
  for (const std::string& argument :
       {std::string("--report"), process.directory + "/report", std::string("--save-image"),
        process.directory + "/image", std::string("--")}) {
    arguments.push_back(argument);
  }
  arguments.insert(arguments.end(), run.wrapper.begin(), run.wrapper.end());
  if (!run.updaterUser.empty()) {
    handToUser(process.directory, run.updaterUser);
    for (const std::string& argument :
         {std::string("setpriv"), "--reuid=" + std::to_string(userId(run.updaterUser)),
          "--regid=" + std::to_string(groupId(run.updaterUser)), std::string("--init-groups"),
          std::string("--")}) {
      arguments.push_back(argument);
    }
  }
  arguments.push_back(run.updater);
  arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
  std::vector<std::string> environment = environmentFor(run, process.directory);

  process.startSeconds = secondsNow();
  process.pid = fork();
  if (process.pid == 0) {
    // A process group of its own lets finishUpdater kill the token tool and everything it started
    // with one kill.
    setpgid(0, 0);
    const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errors = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int input = open("/dev/null", O_RDONLY);
    // 126 means the output files or /dev/null could not be opened, and 127 means the exec failed.
    if (output < 0 || errors < 0 || input < 0) _exit(126);
    dup2(output, STDOUT_FILENO);
    dup2(errors, STDERR_FILENO);
    dup2(input, STDIN_FILENO);
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return process;
}

bool updaterEnded(UpdaterProcess* process) {
  // The poll does not block. Once the process is reaped, ended stays true and waitpid is not
  // called again.
  if (!process->ended && waitpid(process->pid, &process->status, WNOHANG) == process->pid) {
    process->ended = true;
  }
  return process->ended;
}

RunResult finishUpdater(UpdaterProcess* process) {
  RunResult result;
  // A client blocked on the simulated node ignores SIGTERM: the limit uses SIGKILL.
  while (!updaterEnded(process)) {
    // After the time limit the whole group gets SIGKILL and status becomes -1, so exitStatus keeps
    // its default.
    if (secondsNow() - process->startSeconds > kRunTimeLimit.count()) {
      kill(-process->pid, SIGKILL);
      waitpid(process->pid, nullptr, 0);
      process->ended = true;
      process->status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.seconds = secondsNow() - process->startSeconds;
  // exitStatus is set only for a normal exit, not for an end by a signal.
  if (process->status != -1 && WIFEXITED(process->status)) {
    result.exitStatus = WEXITSTATUS(process->status);
  }
  result.output = readFile(process->directory + "/output");
  // Passed on as well, so that a sanitizer's report in the run reaches the
  // test's output, where the sanitizer build looks for it.
  result.errors = readFile(process->directory + "/errors");
  (void)std::fputs(result.errors.c_str(), stderr);
  result.report = readFile(process->directory + "/report");
  result.image = readFile(process->directory + "/image");
  readObservations(process->directory + "/observed", &result);
  result.killall = linesOf(process->directory + "/killall");
  return result;
}

RunResult runUpdater(const RunSpec& run) {
  UpdaterProcess process = startUpdater(run);
  return finishUpdater(&process);
}

// Each "command " entry contributes the rest of its line, so "command chunk 0 @0\n" gives "chunk 0
// @0". A last entry without a line feed runs to the end of the report.
std::vector<std::string> tokenCommands(const std::string& report) {
  std::vector<std::string> commands;
  std::size_t start = 0;
  while ((start = report.find("command ", start)) != std::string::npos) {
    const std::size_t end = report.find('\n', start);
    commands.push_back(report.substr(start + 8, end - start - 8));
    start = end;
  }
  return commands;
}

// Each progress value adds a line ending in a carriage return, and an opened progress line is
// closed with a line feed. Then come an empty line, the outcome and an empty line. With no
// progress this is "\n" + outcome + "\n\n".
std::string consoleOutput(const std::vector<unsigned>& progress, bool progressOpened,
                          const std::string& outcome) {
  std::string output;
  for (unsigned percent : progress) {
    output += "Performing software update, please wait... " + std::to_string(percent) + "%\r";
  }
  if (progressOpened) output += "\n";
  return output + "\n" + outcome + "\n\n";
}

std::string failureText(unsigned status) {
  char code[8];
  // The status is printed as at least four uppercase hex digits, so 0x1A gives "001A".
  std::snprintf(code, sizeof code, "%04X", status);
  return std::string("Update failed [") + code +
         "].\n\nPlease remove and reattach Kestrix\xC2\xAE USB to the USB-port to start the update "
         "again.";
}

std::string waitForRelaunch(const std::string& installDirectory, int milliseconds) {
  const std::string mark = installDirectory + "/relaunched";
  // The loop polls every 10 ms. The result is empty when the mark never appears within the limit.
  for (int waited = 0; waited < milliseconds && !exists(mark); waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return readFile(mark);
}

RelaunchedAs relaunchedAs(const std::string& installDirectory) {
  RelaunchedAs as;
  // The script in applicationFiles writes the user id, then the session field from
  // /proc/<pid>/stat.
  std::istringstream(readFile(installDirectory + "/relaunched-as")) >> as.uid >> as.session;
  return as;
}

void handToUser(const std::string& path, const std::string& user) {
  const std::string& root = scratchRoot().path;
  // Each folder from the parent up to the scratch root gets group and other execute, so the user
  // can reach the path. The loop also stops once a folder is shorter than the root.
  for (fs::path folder = fs::path(path).parent_path(); folder.string().size() >= root.size();
       folder = folder.parent_path()) {
    fs::permissions(folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    if (folder.string() == root) break;
  }
  const uid_t uid = userId(user);
  const gid_t gid = groupId(user);
  // lchown does not follow links, and symlink_status keeps a link to a folder from being walked.
  lchown(path.c_str(), uid, gid);
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      lchown(entry.path().c_str(), uid, gid);
    }
  }
}

uid_t userId(const std::string& user) {
  const passwd* entry = getpwnam(user.c_str());
  // An unknown user gives -1. chown-style calls leave the owner unchanged when given -1.
  return entry != nullptr ? entry->pw_uid : static_cast<uid_t>(-1);
}

gid_t groupId(const std::string& user) {
  const passwd* entry = getpwnam(user.c_str());
  return entry != nullptr ? entry->pw_gid : static_cast<gid_t>(-1);
}
