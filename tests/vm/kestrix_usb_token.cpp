// kestrix-usb-token: the token as a USB mass-storage device, on FunctionFS of
// a USB gadget. Speaks Bulk-Only Transport on two bulk endpoints and answers
// every command through the token model (see emulated_token.h). Runs inside the
// test virtual machine, where the gadget appears on dummy_hcd and the
// kernel's usb-storage, sd and sg drivers bind it.

#include <fcntl.h>
#include <getopt.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/file_descriptor.h"
#include "tests/vm/emulated_token.h"

namespace {

// Printed to stderr whenever parseOptions refuses the command line, and main then exits with 2.
constexpr const char* kUsage =
    "Usage: kestrix-usb-token --ffs DIR --report FILE --image FILE [OPTION...]\n"
    "Serves a Kestrix token on the FunctionFS instance mounted at DIR. After\n"
    "every token command FILE holds one \"command ...\" line per token command\n"
    "(as kestrix-tokensim reports them), one \"kernel ...\" line per command of\n"
    "the kernel answered by the device itself, and \"finished yes|no\"; the image\n"
    "file holds the bytes received since the last enter-update code.\n"
    "  --unplug-file PATH      written \"disconnect\" to unplug the device\n"
    "                          (the UDC's soft_connect attribute)\n"
    "  --firmware-version HEX  the version number the token reports\n"
    "  --types XXYY            its two device type codes (default ABCD)\n"
    "  --no-types              it reports no type codes\n"
    "  --fail-chunk K[:N]      chunk K fails N times (without N: every time)\n"
    "  --timeout-chunk K       chunk K is never answered: the host times out\n"
    "  --vanish-after-chunk K  the device is unplugged after chunk K was written\n"
    "  --short-reads           response reads deliver one byte fewer than asked\n";

// Long enough for the host to have taken the last status, even on a busy
// machine under software emulation; the next command's CBW stays untaken.
constexpr std::chrono::milliseconds kUnplugDelay(1000);

// dummy_hcd runs the gadget at high speed.
constexpr std::uint16_t kFullSpeedPacket = 64;
// Also sizes the CBW read buffer, and sets the packet boundary used to decide whether a short IN
// transfer needs a stall.
constexpr std::uint16_t kHighSpeedPacket = 512;

// parseOptions requires ffsDirectory, reportPath and imagePath. unplugPath is used only when the
// device unplugs itself.
struct Options {
  std::string ffsDirectory;
  std::string reportPath;
  std::string imagePath;
  std::string unplugPath;
  TokenConfig config;
};

// Accepts only a whole, non-negative number without a range error. "12x", "-1" and "" are refused,
// the empty one because end stays at text. Base 16 also takes an optional 0x prefix.
bool parseNumber(const char* text, int base, long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(text, &end, base);
  return errno == 0 && end != text && *end == '\0' && *value >= 0;
}

// "3:2" gives chunk 3 failing 2 times. "3" gives chunk 3 with kEveryTime, because substr(0, npos)
// is the whole text. "3:" is refused because the empty count fails parseNumber.
bool parseChunkCount(const char* text, int* chunk, int* count) {
  std::string argument = text;
  std::size_t colon = argument.find(':');
  long value = 0;
  if (!parseNumber(argument.substr(0, colon).c_str(), 10, &value)) return false;
  *chunk = static_cast<int>(value);
  *count = kEveryTime;
  if (colon == std::string::npos) return true;
  if (!parseNumber(argument.substr(colon + 1).c_str(), 10, &value)) return false;
  *count = static_cast<int>(value);
  return true;
}

bool parseOptions(int argc, char** argv, Options* options) {
  // Codes start at 1000 so they can never collide with a short-option character; the empty
  // optstring allows no short options at all.
  enum : int {
    kFfs = 1000,
    kReport,
    kImage,
    kUnplug,
    kVersion,
    kTypes,
    kNoTypes,
    kFailChunk,
    kTimeoutChunk,
    kVanishAfterChunk,
    kShortReads
  };
  const option longOptions[] = {
      {"ffs", required_argument, nullptr, kFfs},
      {"report", required_argument, nullptr, kReport},
      {"image", required_argument, nullptr, kImage},
      {"unplug-file", required_argument, nullptr, kUnplug},
      {"firmware-version", required_argument, nullptr, kVersion},
      {"types", required_argument, nullptr, kTypes},
      {"no-types", no_argument, nullptr, kNoTypes},
      {"fail-chunk", required_argument, nullptr, kFailChunk},
      {"timeout-chunk", required_argument, nullptr, kTimeoutChunk},
      {"vanish-after-chunk", required_argument, nullptr, kVanishAfterChunk},
      {"short-reads", no_argument, nullptr, kShortReads},
      {nullptr, 0, nullptr, 0},
  };
  // Fault options write straight into options->config.faults through this reference.
  TokenFaults& faults = options->config.faults;
  long value = 0;
  int code = 0;
  while ((code = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
    bool valid = true;
    switch (code) {
      case kFfs:
        options->ffsDirectory = optarg;
        break;
      case kReport:
        options->reportPath = optarg;
        break;
      case kImage:
        options->imagePath = optarg;
        break;
      case kUnplug:
        options->unplugPath = optarg;
        break;
      case kVersion:
        valid = parseNumber(optarg, 16, &value);
        options->config.version = static_cast<std::uint32_t>(value);
        break;
      case kTypes:
        // Exactly four characters are required. "ABCD" becomes the codes "AB" and "CD", copied
        // without a terminating NUL.
        valid = std::strlen(optarg) == 4;
        if (valid) std::memcpy(options->config.firstType, optarg, 2);
        if (valid) std::memcpy(options->config.secondType, optarg + 2, 2);
        break;
      case kNoTypes:
        options->config.reportsTypes = false;
        break;
      case kFailChunk:
        valid = parseChunkCount(optarg, &faults.failingChunk, &faults.chunkFailures);
        break;
      case kTimeoutChunk:
        valid = parseNumber(optarg, 10, &value);
        faults.timeoutChunk = static_cast<int>(value);
        break;
      case kVanishAfterChunk:
        valid = parseNumber(optarg, 10, &value);
        faults.vanishAfterChunk = static_cast<int>(value);
        break;
      case kShortReads:
        faults.shortReads = true;
        break;
      default:
        valid = false;
        break;
    }
    // The first bad option ends parsing, and main prints the usage.
    if (!valid) return false;
  }
  options->config.faults = faults;
  // Refuses leftover positional arguments and a missing directory or path.
  return optind == argc && !options->ffsDirectory.empty() && !options->reportPath.empty() &&
         !options->imagePath.empty();
}

// FunctionFS halts an endpoint when it is used against its direction.
void stallEndpoint(int inFd) {
  // A one-byte read is enough to use the IN endpoint against its direction; only the resulting
  // halt matters, so the result is ignored.
  std::uint8_t ignored = 0;
  (void)read(inFd, &ignored, 1);
}

// Appends little-endian bytes, e.g. 0x0102 becomes 02 01 00 00.
void appendLittleEndian(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Interface 0, alternate 0, two endpoints, mass-storage class and no string. Each endpoint
// descriptor is 7 bytes with bulk transfer, packet size little-endian and interval 0. That makes
// three descriptors per speed, matching the counts of 3 in writeDescriptors.
void appendEndpointDescriptors(std::vector<std::uint8_t>& bytes, std::uint16_t packetSize) {
  const std::uint8_t interface[] = {
      9, USB_DT_INTERFACE, 0, 0, 2, USB_CLASS_MASS_STORAGE, 0x06 /* SCSI */, 0x50 /* Bulk-Only */,
      0};
  bytes.insert(bytes.end(), std::begin(interface), std::end(interface));
  for (std::uint8_t address : {std::uint8_t{1 | USB_DIR_IN}, std::uint8_t{2 | USB_DIR_OUT}}) {
    const std::uint8_t endpoint[] = {7,
                                     USB_DT_ENDPOINT,
                                     address,
                                     USB_ENDPOINT_XFER_BULK,
                                     static_cast<std::uint8_t>(packetSize),
                                     static_cast<std::uint8_t>(packetSize >> 8),
                                     0};
    bytes.insert(bytes.end(), std::begin(endpoint), std::end(endpoint));
  }
}

// One interface with a bulk-in (ep1) and a bulk-out (ep2) endpoint, at full
// and at high speed; no strings.
bool writeDescriptors(int ep0) {
  std::vector<std::uint8_t> body;
  appendLittleEndian(body, 3);  // full-speed descriptors
  appendLittleEndian(body, 3);  // high-speed descriptors
  appendEndpointDescriptors(body, kFullSpeedPacket);
  appendEndpointDescriptors(body, kHighSpeedPacket);
  std::vector<std::uint8_t> descriptors;
  appendLittleEndian(descriptors, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  // The header is 12 bytes (magic, length, flags), so with a 54-byte body (two counts plus 2 × 23
  // bytes of descriptors) the length is 66.
  appendLittleEndian(descriptors, static_cast<std::uint32_t>(12 + body.size()));
  appendLittleEndian(descriptors, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  descriptors.insert(descriptors.end(), body.begin(), body.end());
  std::vector<std::uint8_t> strings;
  appendLittleEndian(strings, FUNCTIONFS_STRINGS_MAGIC);
  // 16 bytes are the four 32-bit words written here, with no strings and no languages. main opens
  // ep1 and ep2 only after both blocks are written.
  appendLittleEndian(strings, 16);
  appendLittleEndian(strings, 0);
  appendLittleEndian(strings, 0);
  return writeWhole(ep0, descriptors.data(), descriptors.size()) &&
         writeWhole(ep0, strings.data(), strings.size());
}

// Resets of the device, counted by the control thread: a Bulk-Only Mass
// Storage Reset, or the function disabled by a bus reset.
struct ResetCount {
  // Shared by the control thread, which only raises resets, and the command loop, which reads and
  // waits on it. The count only grows, so a waiter comparing against an earlier value cannot miss
  // a reset.
  std::mutex mutex;
  std::condition_variable changed;
  unsigned resets = 0;
};

void countReset(ResetCount& count) {
  {
    std::lock_guard<std::mutex> lock(count.mutex);
    ++count.resets;
  }
  count.changed.notify_all();
}

// GET MAX LUN answers one byte 0, meaning a single LUN. A Bulk-Only reset acknowledges its status
// stage and wakes any command waiting in waitForReset.
void answerSetup(int ep0, const usb_ctrlrequest& setup, ResetCount& count) {
  bool toHost = (setup.bRequestType & USB_DIR_IN) != 0;
  bool classRequest = (setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS;
  if (classRequest && setup.bRequest == kGetMaxLunRequest && toHost) {
    const std::uint8_t onlyLun = 0;
    (void)write(ep0, &onlyLun, 1);
    return;
  }
  if (classRequest && setup.bRequest == kBulkOnlyResetRequest && !toHost) {
    (void)read(ep0, nullptr, 0);  // the status stage
    std::fprintf(stderr, "usb-token: bulk-only reset\n");
    countReset(count);
    return;
  }
  // Anything else is stalled: FunctionFS stalls ep0 on an access against the
  // request's direction.
  if (toHost) {
    (void)read(ep0, nullptr, 0);
  } else {
    (void)write(ep0, nullptr, 0);
  }
}

// Runs on its own thread: control requests and the function's state changes.
void serveControl(int ep0, ResetCount* count) {
  // Up to four events per read. A trailing partial event, if any, is dropped by the integer
  // division below.
  usb_functionfs_event events[4];
  for (;;) {
    ssize_t got = read(ep0, events, sizeof events);
    if (got < 0 && errno == EINTR) continue;
    // End of file or an error other than EINTR ends the thread. So does UNBIND, after the events
    // read before it are handled.
    if (got <= 0) return;
    for (std::size_t index = 0; index < static_cast<std::size_t>(got) / sizeof events[0]; ++index) {
      const usb_functionfs_event& event = events[index];
      if (event.type == FUNCTIONFS_SETUP) answerSetup(ep0, event.u.setup, *count);
      // A bus reset disables the function, so it releases a withheld status or an invalid-CBW wait
      // just as a Bulk-Only reset does.
      if (event.type == FUNCTIONFS_DISABLE) countReset(*count);
      if (event.type == FUNCTIONFS_UNBIND) return;
    }
  }
}

unsigned resetsSoFar(ResetCount& count) {
  std::lock_guard<std::mutex> lock(count.mutex);
  return count.resets;
}

// The predicate guards against spurious wake-ups, and returns at once if a reset already happened
// after seen was read.
void waitForReset(ResetCount& count, unsigned seen) {
  std::unique_lock<std::mutex> lock(count.mutex);
  count.changed.wait(lock, [&] { return count.resets != seen; });
}

// Writes path plus ".new", then renames it over path, so a reader sees either the old file or the
// whole new one. On failure the target is left as it was.
bool writeFileAtomically(const std::string& path, const unsigned char* data, std::size_t length) {
  const std::string temporary = path + ".new";
  FileDescriptor file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.fd < 0 || !writeWhole(file.fd, data, length) || !file.close()) return false;
  return rename(temporary.c_str(), path.c_str()) == 0;
}

// Command lines, then kernel lines, then "finished". The image is written before the report, so
// once a reader sees the new report, the image already matches it.
void writeReport(const Options& options, const EmulatedToken& token) {
  std::string report;
  for (const std::string& line : token.model.record.commands) report += "command " + line + "\n";
  for (const std::string& line : token.kernelCommands) report += "kernel " + line + "\n";
  report += std::string("finished ") + (token.model.record.finished ? "yes" : "no") + "\n";
  const std::vector<unsigned char>& image = token.model.record.image;
  const auto* reportBytes = reinterpret_cast<const unsigned char*>(report.data());
  if (!writeFileAtomically(options.imagePath, image.data(), image.size()) ||
      !writeFileAtomically(options.reportPath, reportBytes, report.size())) {
    std::fprintf(stderr, "usb-token: cannot write the report\n");
  }
}

// Writes "disconnect\n" without the array's NUL. A failure is only logged; the caller still treats
// the device as unplugged.
void unplug(const Options& options) {
  std::fprintf(stderr, "usb-token: unplugged\n");
  FileDescriptor file(open(options.unplugPath.c_str(), O_WRONLY | O_CLOEXEC));
  const unsigned char text[] = "disconnect\n";
  if (file.fd < 0 || !writeWhole(file.fd, text, sizeof text - 1)) {
    std::fprintf(stderr, "usb-token: cannot unplug through %s\n", options.unplugPath.c_str());
  }
}

// next keeps the loop in main going; unplugged ends the process.
enum class Served { next, unplugged };

// One command: its CBW, data phase and CSW.
Served serveCommand(const Options& options, EmulatedToken& token, int inFd, int outFd,
                    ResetCount& count) {
  // A valid CBW is 31 bytes. The larger buffer lets a longer transfer arrive whole, and the parser
  // then refuses it for its length.
  std::uint8_t wrapperBytes[kHighSpeedPacket];
  ssize_t got = read(outFd, wrapperBytes, sizeof wrapperBytes);
  CommandWrapper command;
  // The pause keeps the loop from spinning while reads fail.
  if (got <= 0) {
    // Disabled by a reset or a disconnect; FunctionFS holds the next read
    // until the function is enabled again.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Served::next;
  }
  if (!parseCommandWrapper({wrapperBytes, static_cast<std::size_t>(got)}, &command)) {
    // Only a reset brings the device back after an invalid CBW.
    unsigned seen = resetsSoFar(count);
    stallEndpoint(inFd);
    waitForReset(count, seen);
    return Served::next;
  }
  std::vector<std::uint8_t> hostData;
  if (!command.toHost && command.dataLength > 0) {
    hostData.resize(command.dataLength);
    // For a command that will time out, the host's data is left unread and hostData stays
    // zero-filled at full length. A failed read drops the command without any answer.
    if (!timesOut(token, command) && !readWhole(outFd, hostData.data(), hostData.size())) {
      return Served::next;
    }
  }
  // The sum of both lists lets the report be rewritten only when answerCommand added a line to
  // either.
  std::size_t recorded = token.model.record.commands.size() + token.kernelCommands.size();
  // Taken before answering, so a reset that arrives during answerCommand still ends the wait of a
  // withheld reply.
  unsigned resetsBefore = resetsSoFar(count);
  DeviceReply reply = answerCommand(token, command, hostData);
  if (token.model.record.commands.size() + token.kernelCommands.size() != recorded) {
    writeReport(options, token);
  }
  // The device disconnects with no data and no CSW sent for this command.
  if (reply.kind == ReplyKind::unplug) {
    unplug(options);
    return Served::unplugged;
  }
  // No data and no CSW: the host times out and resets, and the reset ends the wait.
  if (reply.kind == ReplyKind::withhold) {
    std::fprintf(stderr, "usb-token: holding back the status of a %02X command\n",
                 command.block[0]);
    waitForReset(count, resetsBefore);
    return Served::next;
  }
  if (command.toHost && command.dataLength > 0) {
    if (!reply.data.empty() && !writeWhole(inFd, reply.data.data(), reply.data.size())) {
      return Served::next;
    }
    // A transfer that ends on a packet boundary short of what the host asked
    // for needs a stall to end it.
    if (reply.data.size() < command.dataLength && reply.data.size() % kHighSpeedPacket == 0) {
      stallEndpoint(inFd);
    }
  }
  auto status = statusWrapper(command.tag, reply.residue, reply.status);
  if (!writeWhole(inFd, status.data(), status.size())) return Served::next;
  // Set by the model after a command it answered fully, such as the chunk named by
  // --vanish-after-chunk.
  if (token.model.unplugged) {
    // Unplugged after the host has taken the status, not while it does.
    std::this_thread::sleep_for(kUnplugDelay);
    unplug(options);
    return Served::unplugged;
  }
  return Served::next;
}

}  // namespace

// Order matters: descriptors on ep0 come before the bulk endpoints are opened, and the initial
// report exists before any command arrives. The control thread starts before commands are served,
// so resets can always be counted.
int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  FileDescriptor ep0(open((options.ffsDirectory + "/ep0").c_str(), O_RDWR | O_CLOEXEC));
  if (ep0.fd < 0 || !writeDescriptors(ep0.fd)) {
    std::fprintf(stderr, "usb-token: cannot set up %s/ep0: %s\n", options.ffsDirectory.c_str(),
                 std::strerror(errno));
    return 1;
  }
  FileDescriptor inEndpoint(open((options.ffsDirectory + "/ep1").c_str(), O_RDWR | O_CLOEXEC));
  FileDescriptor outEndpoint(open((options.ffsDirectory + "/ep2").c_str(), O_RDWR | O_CLOEXEC));
  if (inEndpoint.fd < 0 || outEndpoint.fd < 0) {
    std::fprintf(stderr, "usb-token: cannot open the bulk endpoints\n");
    return 1;
  }
  EmulatedToken token = makeEmulatedToken(options.config);
  writeReport(options, token);
  ResetCount count;
  // The detached thread keeps a pointer to main's count. That stays valid because main ends only
  // through _Exit below and never returns.
  std::thread(serveControl, ep0.fd, &count).detach();
  std::fprintf(stderr, "usb-token: ready\n");
  // Each pass serves one command; only an unplug leaves the loop.
  while (serveCommand(options, token, inEndpoint.fd, outEndpoint.fd, count) == Served::next) {
  }
  // The control thread may still be blocked on ep0; leaving ends it.
  std::_Exit(0);
}
