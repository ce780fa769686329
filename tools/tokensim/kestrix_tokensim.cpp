// kestrix-tokensim: runs a command against a simulated token and reports
// afterwards what the token saw.

#include <getopt.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/tokensim/simulated_token.h"

namespace {

constexpr int kToolFailure = 125;  // as env(1) and timeout(1) use it
// execCommand exits with this value when exec fails for any reason other than ENOENT.
constexpr int kCannotRun = 126;
// execCommand exits with this value when exec fails with ENOENT.
constexpr int kCommandNotFound = 127;

// Printed on standard output only for --help; an option error prints just the short usage line on
// standard error.
constexpr const char* kUsage =
    "Usage: kestrix-tokensim [OPTION...] -- COMMAND [ARG...]\n"
    "Runs COMMAND against a simulated Kestrix token and passes its exit status on.\n"
    "The token lives in a umockdev test bed: a fake /sys/class/scsi_generic whose\n"
    "entries carry device/vendor and device/model, and /dev/sgN nodes whose SG_IO\n"
    "requests the token answers. COMMAND runs with umockdev's preload library.\n"
    "Afterwards the tool writes what each token saw, one line each: \"token NAME\n"
    "version HEX types XX YY\" (or \"types none\"), \"command ...\" for every request,\n"
    "\"image N bytes sha256 HEX\" for the bytes received since the last enter-update\n"
    "code (whole 2048-byte blocks), and \"finished yes|no\"; \"no token\" without one.\n"
    "\n"
    "The token:\n"
    "  --firmware-version HEX   the version number it reports (default 12345678)\n"
    "  --types XXYY             its two device type codes (default ABCD)\n"
    "  --no-types               it reports no type codes (FF FF FF FF)\n"
    "  --no-token               no token is attached\n"
    "  --tokens N               N tokens are attached (default 1)\n"
    "  --others-before N        N other SCSI devices are listed before the token(s)\n"
    "  --others-after N         N other SCSI devices are listed after the token(s)\n"
    "Faults (chunk K is the K-th image write after the enter-update code, from 0):\n"
    "  --version-fails N        the version request fails N times\n"
    "  --fail-read R[:N]        response read R after the version request (0: the\n"
    "                           header, 1: the whole response) fails N times\n"
    "                           (without N: every time)\n"
    "  --bad-record-length      the response header announces 0 bytes\n"
    "  --short-reads            response reads deliver one byte fewer than asked\n"
    "  --fail-chunk K[:N]       chunk K fails N times (without N: every time)\n"
    "  --enter-update-fails[=N] the enter-update code fails N times (without N:\n"
    "                           every time)\n"
    "  --finish-fails           the finish code fails\n"
    "  --timeout-chunk K        chunk K ends with GOOD status but host_status\n"
    "                           DID_TIME_OUT, and its data is lost\n"
    "  --vanish-after-chunk K   the token is unplugged after chunk K was written:\n"
    "                           the next request ends with host_status DID_ERROR,\n"
    "                           then the node goes away (later requests on an open\n"
    "                           descriptor fail with ENODEV)\n"
    "  --short-chunk K          chunk K ends with GOOD status but moves only half\n"
    "                           its data (a residual count), every time\n"
    "  --fail-with KIND         how the failures of --version-fails, --fail-read,\n"
    "                           --fail-chunk, --enter-update-fails and --finish-fails\n"
    "                           end: check-condition (CHECK CONDITION, the default),\n"
    "                           time-out (GOOD status, host_status DID_TIME_OUT,\n"
    "                           nothing moved) or vanish (the token disappears)\n"
    "Output:\n"
    "  --hold-chunk MS          answer each image write MS milliseconds late\n"
    "  --live-log FILE          append each request's report line to FILE as it\n"
    "                           is answered\n"
    "  --report FILE            write the report to FILE instead of standard error\n"
    "  --save-image FILE        write the image the first token received to FILE\n"
    "  --help                   show this text\n"
    "\n"
    "Exit status: COMMAND's; 128+N when a signal N ended it; 125 when the token\n"
    "cannot be simulated or an option is wrong; 126/127 when COMMAND cannot run.\n"
    "COMMAND is killed when kestrix-tokensim ends. A client waiting on the\n"
    "simulated node does not react to SIGTERM, so time limits must use SIGKILL.\n";

// The codes start at 1000, so they never collide with the '?' that getopt_long returns for errors
// or with a short option character.
enum OptionCode {
  kFirmwareVersion = 1000,
  kTypes,
  kNoTypes,
  kNoToken,
  kTokens,
  kOthersBefore,
  kOthersAfter,
  kVersionFails,
  kFailRead,
  kBadRecordLength,
  kShortReads,
  kFailChunk,
  kEnterUpdateFails,
  kFinishFails,
  kTimeoutChunk,
  kVanishAfterChunk,
  kShortChunk,
  kFailWith,
  kReport,
  kSaveImage,
  kHelp,
  kHoldChunk,
  kLiveLog,
};

// Each entry has a null flag, so getopt_long returns its code; the all-zero entry ends the table
// as getopt_long requires.
const option kOptions[] = {
    {"firmware-version", required_argument, nullptr, kFirmwareVersion},
    {"types", required_argument, nullptr, kTypes},
    {"no-types", no_argument, nullptr, kNoTypes},
    {"no-token", no_argument, nullptr, kNoToken},
    {"tokens", required_argument, nullptr, kTokens},
    {"others-before", required_argument, nullptr, kOthersBefore},
    {"others-after", required_argument, nullptr, kOthersAfter},
    {"version-fails", required_argument, nullptr, kVersionFails},
    {"fail-read", required_argument, nullptr, kFailRead},
    {"bad-record-length", no_argument, nullptr, kBadRecordLength},
    {"short-reads", no_argument, nullptr, kShortReads},
    {"fail-chunk", required_argument, nullptr, kFailChunk},
    {"enter-update-fails", optional_argument, nullptr, kEnterUpdateFails},
    {"finish-fails", no_argument, nullptr, kFinishFails},
    {"timeout-chunk", required_argument, nullptr, kTimeoutChunk},
    {"vanish-after-chunk", required_argument, nullptr, kVanishAfterChunk},
    {"short-chunk", required_argument, nullptr, kShortChunk},
    {"fail-with", required_argument, nullptr, kFailWith},
    {"hold-chunk", required_argument, nullptr, kHoldChunk},
    {"live-log", required_argument, nullptr, kLiveLog},
    {"report", required_argument, nullptr, kReport},
    {"save-image", required_argument, nullptr, kSaveImage},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// command points into argv past the options and is not a copy; it stays null when no command
// follows.
struct ToolOptions {
  TokenConfig config;
  std::string reportPath;
  std::string imagePath;
  char** command = nullptr;
  bool help = false;
};

constexpr int kLargestCount = kEveryTime;  // a count beyond it would change nothing

// A whole number from 0 up to kLargestCount and nothing after it.
bool parseCount(const char* text, int* value) {
  char* end = nullptr;
  // errno is cleared first because strtol sets it only on overflow, so a leftover value would
  // reject a good number.
  errno = 0;
  long number = std::strtol(text, &end, 10);
  // For example, "3x" fails on the trailing character, "" fails on no digits, and "-1" fails on
  // the lower bound.
  if (end == text || *end != '\0' || errno != 0 || number < 0 || number > kLargestCount) {
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

bool parseVersion(const char* text, std::uint32_t* version) {
  char* end = nullptr;
  errno = 0;
  unsigned long number = std::strtoul(text, &end, 16);
  // A limit of eight characters keeps the value within 32 bits: "12345678" gives 0x12345678, while
  // "123456789" is rejected.
  if (end == text || *end != '\0' || errno != 0 || std::strlen(text) > 8) return false;
  *version = static_cast<std::uint32_t>(number);
  return true;
}

bool parseTypes(const char* text, TokenConfig* config) {
  // For example, "ABCD" sets firstType to "AB" and secondType to "CD"; no terminator is stored, so
  // describeToken reads each code with a length of 2.
  if (std::strlen(text) != 4) return false;
  std::memcpy(config->firstType, text, 2);
  std::memcpy(config->secondType, text + 2, 2);
  // Options apply in command-line order, so --types after --no-types turns the codes back on, and
  // the last of the two wins.
  config->reportsTypes = true;
  return true;
}

// "K" or "K:N": position K fails N times, without N every time.
bool parseFailingPosition(const char* text, int* position, int* failures) {
  // For example, "3:2" gives position 3 and 2 failures, and "3" gives position 3 failing every
  // time; "3:" fails because the count after the colon is empty.
  std::string positionText = text;
  std::size_t colon = positionText.find(':');
  *failures = kEveryTime;
  if (colon != std::string::npos) {
    if (!parseCount(positionText.c_str() + colon + 1, failures)) return false;
    positionText.resize(colon);
  }
  return parseCount(positionText.c_str(), position);
}

// Without a count: every time.
bool parseOptionalCount(const char* text, int* count) {
  // getopt_long passes an optional argument only in the "--enter-update-fails=N" form; a separate
  // word after the option is not taken as N.
  if (text == nullptr) {
    *count = kEveryTime;
    return true;
  }
  return parseCount(text, count);
}

// Names must match exactly, including case.
bool parseFailureKind(const char* text, FailureKind* kind) {
  const struct {
    const char* name;
    FailureKind kind;
  } kinds[] = {{"check-condition", FailureKind::checkCondition},
               {"time-out", FailureKind::transportTimeOut},
               {"vanish", FailureKind::vanish}};
  for (const auto& candidate : kinds) {
    if (std::strcmp(text, candidate.name) == 0) {
      *kind = candidate.kind;
      return true;
    }
  }
  return false;
}

// Returns false for an unknown code or a value its parser rejects; parseOptions then names the
// option.
bool applyOption(int code, const char* argument, ToolOptions* options) {
  TokenConfig& config = options->config;
  TokenFaults& faults = config.faults;
  // One line per option, like the option table.
  // clang-format off
  switch (code) {
    case kFirmwareVersion: return parseVersion(argument, &config.version);
    case kTypes: return parseTypes(argument, &config);
    case kNoTypes: config.reportsTypes = false; return true;
    case kNoToken: config.present = false; return true;
    case kTokens: return parseCount(argument, &config.tokenCount);
    case kOthersBefore: return parseCount(argument, &config.otherDevicesBefore);
    case kOthersAfter: return parseCount(argument, &config.otherDevicesAfter);
    case kVersionFails: return parseCount(argument, &faults.versionRequestFailures);
    case kBadRecordLength: faults.badRecordLength = true; return true;
    case kShortReads: faults.shortReads = true; return true;
    case kFailRead:
      return parseFailingPosition(argument, &faults.failingRead, &faults.readFailures);
    case kFailChunk:
      return parseFailingPosition(argument, &faults.failingChunk, &faults.chunkFailures);
    case kEnterUpdateFails: return parseOptionalCount(argument, &faults.enterUpdateFailures);
    case kFinishFails: faults.finishFails = true; return true;
    case kTimeoutChunk: return parseCount(argument, &faults.timeoutChunk);
    case kVanishAfterChunk: return parseCount(argument, &faults.vanishAfterChunk);
    case kShortChunk: return parseCount(argument, &faults.shortChunk);
    case kFailWith: return parseFailureKind(argument, &faults.failureKind);
    case kHoldChunk: return parseCount(argument, &config.chunkHoldMilliseconds);
    case kLiveLog: config.liveLogPath = argument; return true;
    case kReport: options->reportPath = argument; return true;
    case kSaveImage: options->imagePath = argument; return true;
    case kHelp: options->help = true; return true;
    default: return false;
  }
  // clang-format on
}

bool parseOptions(int argc, char** argv, ToolOptions* options) {
  int code = 0;
  int index = 0;
  // "+": the options end at COMMAND, whose own options are left alone.
  while ((code = getopt_long(argc, argv, "+", kOptions, &index)) != -1) {
    // '?' stands for an unknown option or a missing required argument.
    if (code == '?') return false;  // getopt_long has said why
    if (!applyOption(code, optarg, options)) {
      // index is the kOptions entry getopt_long matched, so the message names the long option
      // whose value failed.
      std::fprintf(stderr, "kestrix-tokensim: bad value for --%s\n", kOptions[index].name);
      return false;
    }
  }
  // Because of "+", optind stops at "--" or at the first non-option word, and everything from
  // there on is COMMAND with its arguments.
  if (optind < argc) options->command = argv + optind;
  // Parsing succeeds only with --help or a command; with neither, main prints the usage line and
  // returns kToolFailure.
  return options->help || options->command;
}

void prependToEnvironment(const char* name, const char* value, char separator) {
  const char* existing = std::getenv(name);
  std::string combined = value;
  // For example, an existing LD_PRELOAD of "libfoo.so" becomes
  // "libumockdev-preload.so.0:libfoo.so"; an unset or empty variable yields the value alone.
  if (existing && *existing) combined += separator + std::string(existing);
  setenv(name, combined.c_str(), 1);
}

// Runs in the forked child and never returns: it either replaces the process with COMMAND or
// exits.
[[noreturn]] void execCommand(char** command, pid_t parent) {
  // Dies with the tool, so that a command stuck on the simulated node does not outlive it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the tool had already ended before prctl took effect, no death signal would come; the parent
  // has then changed, so the child gives up.
  if (getppid() != parent) _exit(kToolFailure);
  // What umockdev-wrapper does; UMOCKDEV_DIR is already set by the test bed.
  prependToEnvironment("LD_PRELOAD", "libumockdev-preload.so.0", ':');
  // An address-sanitized command would refuse to run after a preloaded library.
  prependToEnvironment("ASAN_OPTIONS", "verify_asan_link_order=0", ':');
  // execvp searches PATH and returns only on failure.
  execvp(command[0], command);
  int error = errno;
  std::fprintf(stderr, "kestrix-tokensim: cannot run %s: %s\n", command[0], std::strerror(error));
  // _exit skips the atexit handlers and the stdio flushing inherited from the parent, so buffered
  // output is not written twice.
  _exit(error == ENOENT ? kCommandNotFound : kCannotRun);
}

// Returns COMMAND's exit status, 128 plus the signal number when a signal ended it, or
// kToolFailure when fork or waitpid fails.
int runCommand(char** command) {
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) return kToolFailure;
  if (child == 0) execCommand(command, parent);
  int status = 0;
  // A signal arriving during the wait interrupts waitpid with EINTR, and the wait is then
  // repeated.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kToolFailure;
  }
  // For example, a command killed by SIGKILL (signal 9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string sha256(const std::vector<unsigned char>& bytes) {
  // GLib returns a newly allocated hex string; it is copied into the returned std::string before
  // the unique_ptr frees it with g_free.
  std::unique_ptr<gchar, decltype(&g_free)> digest(
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, bytes.data(), bytes.size()), &g_free);
  return digest.get();
}

// The version and type codes come from the shared config, so every token shows the same ones; only
// the record differs from token to token.
std::string describeToken(const std::string& name, const TokenConfig& config,
                          const TokenRecord& record) {
  // Eight hex digits plus the terminator; %08X pads, so a version of 0x1234 prints as "00001234".
  char version[9];
  (void)std::snprintf(version, sizeof version, "%08X", config.version);
  std::string types = "none";
  if (config.reportsTypes) {
    types = std::string(config.firstType, 2) + " " + std::string(config.secondType, 2);
  }
  std::string text = "token " + name + "\nversion " + version + " types " + types + "\n";
  for (const std::string& command : record.commands) text += "command " + command + "\n";
  text += "image " + std::to_string(record.image.size()) + " bytes sha256 " + sha256(record.image) +
          "\n";
  text += std::string("finished ") + (record.finished ? "yes" : "no") + "\n";
  return text;
}

std::string describeTokens(const SimulatedToken* token, const TokenConfig& config) {
  std::vector<std::string> names = tokenNodeNames(token);
  if (names.empty()) return "no token\n";
  std::string text;
  for (std::size_t index = 0; index < names.size(); ++index) {
    // Names and records are paired by position, so record index i belongs to the node name at
    // index i.
    text += describeToken(names[index], config, tokenRecord(token, static_cast<int>(index)));
  }
  return text;
}

// Closes a file left open by an early return; a file written whole is closed
// by writeFile itself, which looks at the result.
struct FileCloser {
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};

bool writeFile(const std::string& path, const void* bytes, std::size_t length) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  // A zero length skips fwrite and leaves an empty file, which fopen with "wb" has already created
  // or truncated.
  if (length > 0 && std::fwrite(bytes, 1, length, file.get()) != length) return false;
  // release hands the file to this fclose, so FileCloser does not close it again; fclose's result
  // also catches buffered data that could not be written.
  return std::fclose(file.release()) == 0;
}

// The report and the image are both attempted even when the first write fails; either failure
// makes the result false.
bool writeOutputs(const ToolOptions& options, const SimulatedToken* token) {
  std::string report = describeTokens(token, options.config);
  bool written = true;
  if (options.reportPath.empty()) {
    std::fputs(report.c_str(), stderr);
  } else if (!writeFile(options.reportPath, report.data(), report.size())) {
    std::fprintf(stderr, "kestrix-tokensim: cannot write %s\n", options.reportPath.c_str());
    written = false;
  }
  if (!options.imagePath.empty()) {
    // tokenRecord without an index gives the record of the first token, as --save-image describes.
    std::vector<unsigned char> image = tokenRecord(token).image;
    if (!writeFile(options.imagePath, image.data(), image.size())) {
      std::fprintf(stderr, "kestrix-tokensim: cannot write %s\n", options.imagePath.c_str());
      written = false;
    }
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  ToolOptions options;
  if (!parseOptions(argc, argv, &options)) {
    std::fputs("Usage: kestrix-tokensim [OPTION...] -- COMMAND [ARG...]; see --help\n", stderr);
    return kToolFailure;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The deleter runs only for a non-null token when main returns, so the report is written while
  // the simulation is still running.
  std::unique_ptr<SimulatedToken, decltype(&stopSimulatedToken)> token(
      startSimulatedToken(options.config), &stopSimulatedToken);
  if (!token) {
    std::fprintf(stderr, "kestrix-tokensim: cannot simulate the token\n");
    return kToolFailure;
  }
  // COMMAND runs to its end before anything is reported.
  int status = runCommand(options.command);
  // COMMAND's status is passed on unless writing the report or the image failed, which gives
  // kToolFailure instead.
  return writeOutputs(options, token.get()) ? status : kToolFailure;
}
