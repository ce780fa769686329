#include "token/commands.h"

#include <scsi/sg.h>

#include "token/transport.h"

namespace {

constexpr std::uint8_t kCommandBlockBytes = 10;
constexpr unsigned char kWrite10 = 0x2A;
constexpr unsigned char kRead10 = 0x28;
constexpr std::uint32_t kImageBlockBytes = 2048;
// The command channel's transfer length counts bytes in a 16-bit field.
constexpr std::uint32_t kLargestChannelTransfer = 0xFFFF;

void putBigEndian16(unsigned char* field, std::uint32_t value) {
  field[0] = static_cast<unsigned char>(value >> 8);
  field[1] = static_cast<unsigned char>(value);
}

void putBigEndian32(unsigned char* field, std::uint32_t value) {
  field[0] = static_cast<unsigned char>(value >> 24);
  field[1] = static_cast<unsigned char>(value >> 16);
  putBigEndian16(field + 2, value);
}

// The command channel: block address 0xFFFF0000, transfer length in bytes.
bool exchangeOnChannel(int fd, int direction, unsigned char opcode, void* data,
                       std::uint32_t* byteCount) {
  if (byteCount == nullptr || *byteCount > kLargestChannelTransfer) return false;
  unsigned char block[kCommandBlockBytes] = {opcode, 0, 0xFF, 0xFF};
  putBigEndian16(block + 7, *byteCount);
  return sgExecute(fd, direction, block, kCommandBlockBytes, data, byteCount);
}

}  // namespace

bool sendControlCode(int fd, std::uint8_t code) {
  const unsigned char block[kCommandBlockBytes] = {code};
  return sgExecute(fd, SG_DXFER_TO_DEV, block, kCommandBlockBytes, nullptr, nullptr);
}

bool writeImageBlocks(int fd, const unsigned char* data, std::uint16_t blockCount,
                      std::uint32_t blockAddress) {
  unsigned char block[kCommandBlockBytes] = {kWrite10};
  putBigEndian32(block + 2, blockAddress);
  putBigEndian16(block + 7, blockCount);
  // A chunk that ends GOOD with a residual reached the token only in part, and
  // an image with a gap in it is no image: only a whole transfer is written.
  const std::uint32_t wholeCount = blockCount * kImageBlockBytes;
  std::uint32_t byteCount = wholeCount;
  return sgExecute(fd, SG_DXFER_TO_DEV, block, kCommandBlockBytes, const_cast<unsigned char*>(data),
                   &byteCount) &&
         byteCount == wholeCount;
}

bool writeTokenCommand(int fd, const unsigned char* command, std::uint32_t* byteCount) {
  return exchangeOnChannel(fd, SG_DXFER_TO_DEV, kWrite10, const_cast<unsigned char*>(command),
                           byteCount);
}

bool readTokenResponse(int fd, unsigned char* buffer, std::uint32_t* byteCount) {
  return exchangeOnChannel(fd, SG_DXFER_FROM_DEV, kRead10, buffer, byteCount);
}
