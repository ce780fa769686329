// The version query against a token whose every answer comes from the fuzz
// input: the transport's reading of the driver's result (status, host status,
// residual count), the response framing (header length, record) and the
// version record itself. The binary is linked with --wrap=ioctl, so the SG_IO
// requests of the transport reach answerCommand below instead of a driver; the
// token's node is a stand-in that only these answers speak for.
//
// Input, one group per SCSI command: an outcome byte, the count of bytes that
// moved (16 bits, little-endian) and, for a read, the bytes the token delivers.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "token/discovery.h"
#include "token/version.h"

namespace {

constexpr std::uint32_t kLargestResponse = 4 + 3072;
constexpr unsigned char kCheckCondition = 0x02;
constexpr unsigned short kHostTimedOut = 0x03;
constexpr unsigned short kDriverSense = 0x08;

void require(bool condition) {
  if (!condition) std::abort();
}

// What is left of the input, and what the token delivered on its last read.
struct Exchange {
  const std::uint8_t* next = nullptr;
  std::size_t left = 0;
  int commands = 0;
  std::uint32_t headerLength = 0;
  unsigned char response[kLargestResponse] = {};
  std::uint32_t responseBytes = 0;
};
Exchange exchange;

std::uint8_t takeByte() {
  --exchange.left;
  return *exchange.next++;
}

std::uint32_t littleEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The commands the query must send: the version request on the command
// channel, then a read of the 4-byte header, then a read of header and record.
void checkCommand(const sg_io_hdr_t& request) {
  const unsigned char* block = request.cmdp;
  require(request.interface_id == 'S' && request.cmd_len == 10 && request.timeout == 5000);
  require(block[2] == 0xFF && block[3] == 0xFF);
  require(((block[7] << 8) | block[8]) == static_cast<int>(request.dxfer_len));
  const int command = ++exchange.commands;
  if (command == 1) {
    require(block[0] == 0x2A && request.dxfer_direction == SG_DXFER_TO_DEV);
    require(request.dxfer_len == 1 && static_cast<unsigned char*>(request.dxferp)[0] == 0xFB);
    return;
  }
  require(block[0] == 0x28 && request.dxfer_direction == SG_DXFER_FROM_DEV);
  if (command == 2) {
    require(request.dxfer_len == 4);
    return;
  }
  // The whole response is asked for only after a header of a valid length.
  require(command == 3 && exchange.headerLength >= 1 && exchange.headerLength <= 3072);
  require(request.dxfer_len == exchange.headerLength + 4);
}

int answerCommand(sg_io_hdr_t& request) {
  checkCommand(request);
  if (exchange.left < 3) {  // the input ran out: the token is gone
    errno = EIO;
    return -1;
  }
  const std::uint8_t outcome = takeByte();
  const std::uint16_t moved = static_cast<std::uint16_t>(takeByte() | takeByte() << 8);
  switch (outcome % 4) {
    case 1:
      errno = EIO;
      return -1;
    case 2:
      request.status = kCheckCondition;
      break;
    case 3:
      request.host_status = kHostTimedOut;
      break;
  }
  if ((outcome & 0x80) != 0) request.driver_status = kDriverSense;
  request.resid = static_cast<int>(request.dxfer_len) - moved;  // negative when more moved than asked

  if (request.dxfer_direction == SG_DXFER_FROM_DEV) {
    // The driver delivers the bytes that moved: from the input while it lasts, zeros after.
    const std::size_t delivered = std::min<std::size_t>(moved, request.dxfer_len);
    const std::size_t given = std::min(delivered, exchange.left);
    auto* buffer = static_cast<unsigned char*>(request.dxferp);
    std::memcpy(buffer, exchange.next, given);
    std::memset(buffer + given, 0, delivered - given);
    exchange.next += given;
    exchange.left -= given;
    std::memcpy(exchange.response, buffer, delivered);
    exchange.responseBytes = static_cast<std::uint32_t>(delivered);
    if (exchange.commands == 2 && delivered == 4) exchange.headerLength = littleEndian32(buffer);
  }
  return 0;
}

// What a successful query must have returned for the last response: the
// record after its header, with every byte it does not supply read as 0xFF.
void checkResult(const char* version, const char* firstType, const char* secondType) {
  require(exchange.commands == 3 && exchange.responseBytes == exchange.headerLength + 4);
  unsigned char record[12];
  std::memset(record, 0xFF, sizeof record);
  std::memcpy(record, exchange.response + 4, std::min<std::size_t>(exchange.headerLength, sizeof record));
  require(std::memcmp(record, "SVER", 4) == 0);

  char expected[9];
  std::snprintf(expected, sizeof expected, "%08X", littleEndian32(record + 4));
  require(std::memcmp(version, expected, sizeof expected) == 0);
  const unsigned char none[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const bool typed = std::memcmp(record + 8, none, sizeof none) != 0;
  const char first[3] = {typed ? static_cast<char>(record[8]) : '\0', typed ? static_cast<char>(record[9]) : '\0', '\0'};
  const char second[3] = {typed ? static_cast<char>(record[10]) : '\0', typed ? static_cast<char>(record[11]) : '\0', '\0'};
  require(std::memcmp(firstType, first, 3) == 0 && std::memcmp(secondType, second, 3) == 0);
}

}  // namespace

// The token is always found; its node only has to open.
FileDescriptor openToken() { return FileDescriptor{open("/dev/null", O_RDWR | O_CLOEXEC)}; }

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request != SG_IO) return __real_ioctl(fd, request, argument);
  return answerCommand(*static_cast<sg_io_hdr_t*>(argument));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  exchange = Exchange{data, size};

  char version[32];
  std::memset(version, 'v', sizeof version);
  char firstType[3] = {'x', 'x', 'x'};
  char secondType[3] = {'x', 'x', 'x'};
  if (queryFirmwareVersion(version, firstType, secondType)) {
    checkResult(version, firstType, secondType);
    // Nothing beyond the version's terminator is written.
    require(std::all_of(version + 9, version + sizeof version, [](char c) { return c == 'v'; }));
    return 0;
  }
  // A failed query leaves the version alone and both type codes empty.
  require(std::all_of(version, version + sizeof version, [](char c) { return c == 'v'; }));
  require(std::all_of(firstType, firstType + 3, [](char c) { return c == '\0'; }));
  require(std::all_of(secondType, secondType + 3, [](char c) { return c == '\0'; }));
  return 0;
}
