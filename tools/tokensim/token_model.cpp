/*
 * Models the token's SCSI behaviour as a small state machine driven one request at a time through
 * answerScsiRequest. Ten-byte blocks are sorted by opcode and by whether the block address is the
 * command channel. Enter-update, image chunk writes and finish build up an image, while a channel
 * write of the version request sets a response that later channel reads copy from its start. Every
 * request appends a line to the record, and the fault counters set up by makeTokenModel decide
 * which requests fail and how. The removed and unplugged flags take precedence over everything
 * else, so an unplugged token answers one request with a host error and then refuses the rest with
 * ENODEV.
 */
#include "tools/tokensim/token_model.h"

#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr std::uint8_t kEnterUpdateCode = 0xCA;
constexpr std::uint8_t kFinishCode = 0xCB;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kVersionRequest = 0xFB;
// Only ten-byte blocks are understood; any other length is refused as an invalid opcode.
constexpr std::size_t kBlockLength = 10;
// The token's flash holds 2 MiB of firmware; block addresses beyond it are refused.
constexpr std::uint32_t kImageCapacityBlocks = 1024;

// Sense keys and additional sense codes the token reports.
constexpr std::uint8_t kMediumError = 0x03;
constexpr std::uint8_t kHardwareError = 0x04;
constexpr std::uint8_t kIllegalRequest = 0x05;
constexpr std::uint8_t kWriteError = 0x0C;
// The additional sense codes follow; the sense keys above go into sense byte 2, and these codes
// into byte 12.
constexpr std::uint8_t kInvalidOpcode = 0x20;
constexpr std::uint8_t kAddressOutOfRange = 0x21;
constexpr std::uint8_t kInvalidFieldInBlock = 0x24;
constexpr std::uint8_t kInvalidFieldInParameters = 0x26;
constexpr std::uint8_t kCommandSequenceError = 0x2C;
constexpr std::uint8_t kInternalTargetFailure = 0x44;

// Big-endian bytes 2 to 5; for example, 00 00 00 20 gives block 32.
std::uint32_t blockAddress(std::span<const unsigned char> block) {
  return std::uint32_t{block[2]} << 24 | std::uint32_t{block[3]} << 16 |
         std::uint32_t{block[4]} << 8 | std::uint32_t{block[5]};
}

// Big-endian bytes 7 and 8, counted in blocks for image writes and in bytes on the channel; for
// example, 00 20 gives 32.
std::uint32_t transferLength(std::span<const unsigned char> block) {
  return std::uint32_t{block[7]} << 8 | std::uint32_t{block[8]};
}

// Least significant byte first; for example, 12 gives 0C 00 00 00.
void appendLittleEndian(std::vector<unsigned char>& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<unsigned char>(value >> shift));
  }
}

// Masks the value to one byte and writes it as two uppercase hex digits, such as "FB" for 0xFB.
std::string hexByte(unsigned value) {
  char text[3];
  (void)std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
  return text;
}

void note(TokenModel& token, const std::string& line) { token.record.commands.push_back(line); }

// As the kernel hands a failed command back: the sense data it fetched, and
// the whole transfer as the residual, whatever moved before the failure.
ScsiAnswer checkCondition(std::uint8_t senseKey, std::uint8_t code, std::size_t transferLength) {
  // Fixed-format sense of kSenseLength bytes, with the key in byte 2 and the additional sense code
  // in byte 12.
  ScsiAnswer answer;
  answer.status = kStatusCheckCondition;
  answer.driverStatus = kDriverSense;
  answer.resid = static_cast<std::int32_t>(transferLength);
  answer.sense.assign(kSenseLength, 0);
  answer.sense[0] = 0x70;  // current error, fixed format
  answer.sense[2] = senseKey;
  answer.sense[7] = 10;  // additional sense length
  answer.sense[12] = code;
  return answer;
}

// The adapter gave up waiting: no SCSI status arrived, so it stays GOOD, and
// nothing moved.
ScsiAnswer timedOut(std::size_t transferLength) {
  ScsiAnswer answer;
  answer.hostStatus = kHostTimeOut;
  answer.resid = static_cast<std::int32_t>(transferLength);
  return answer;
}

// The request that meets an unplugged token still completes, with the
// adapter's error and a residual of 0, as the kernel leaves it although
// nothing reached the token; the node goes away behind it.
ScsiAnswer lostWithTheToken(TokenModel& token) {
  // Setting removed makes every later answerScsiRequest return noDevice. The simulator also checks
  // this flag after the answer to take the node out of sysfs and /dev.
  token.removed = true;
  ScsiAnswer answer;
  answer.hostStatus = kHostError;
  return answer;
}

// The ioctl itself fails, so the simulator writes no status back into the client's header.
ScsiAnswer noDevice() {
  ScsiAnswer answer;
  answer.ioctlResult = -1;
  answer.ioctlErrno = ENODEV;
  return answer;
}

// A fault the token was told to show, ended the way the faults say.
ScsiAnswer injectedFailure(TokenModel& token, const std::string& line, std::uint8_t senseKey,
                           std::uint8_t code, std::size_t transferLength) {
  // The caller has already decremented whichever fault counter applied; this only chooses how the
  // failure looks. checkCondition falls out of the switch to the default ending.
  switch (token.config.faults.failureKind) {
    case FailureKind::transportTimeOut:
      note(token, line + ": timed out");
      return timedOut(transferLength);
    case FailureKind::vanish:
      note(token, line + ": vanished");
      // Unlike vanishAfterChunk, this very request is the one lost, so the next request already
      // gets ENODEV.
      token.unplugged = true;
      return lostWithTheToken(token);
    case FailureKind::checkCondition:
      break;
  }
  note(token, line + ": failed");
  return checkCondition(senseKey, code, transferLength);
}

// Every refusal is reported as ILLEGAL REQUEST with the given additional sense code and the whole
// transfer as the residual.
ScsiAnswer refuse(TokenModel& token, const std::string& line, std::uint8_t code,
                  std::size_t transferLength) {
  note(token, line + ": refused");
  return checkCondition(kIllegalRequest, code, transferLength);
}

bool sendsData(int direction) { return direction == SG_DXFER_TO_DEV; }

// A control code travels without a data phase.
bool isBareControlCode(int direction, std::span<unsigned char> data) {
  // An empty data phase counts as bare only with the to-device or no-transfer direction; an empty
  // from-device request is refused.
  return data.empty() && (direction == SG_DXFER_TO_DEV || direction == SG_DXFER_NONE);
}

// A successful enter-update resets the chunk index to 0 and clears the image and the finished
// flag, even when an update is already under way.
ScsiAnswer answerEnterUpdate(TokenModel& token, int direction, std::span<unsigned char> data) {
  if (!isBareControlCode(direction, data)) {
    return refuse(token, "enter-update", kInvalidFieldInBlock, data.size());
  }
  if (token.enterUpdateFailuresLeft > 0) {
    --token.enterUpdateFailuresLeft;
    return injectedFailure(token, "enter-update", kHardwareError, kInternalTargetFailure,
                           data.size());
  }
  token.updating = true;
  token.chunksInUpdate = 0;
  token.record.image.clear();
  token.record.finished = false;
  note(token, "enter-update");
  return {};
}

ScsiAnswer answerFinish(TokenModel& token, int direction, std::span<unsigned char> data) {
  if (!isBareControlCode(direction, data)) {
    return refuse(token, "finish", kInvalidFieldInBlock, data.size());
  }
  if (!token.updating) return refuse(token, "finish", kCommandSequenceError, data.size());
  // Unlike the counted faults, finishFails has no counter, so every finish fails while it is set.
  if (token.config.faults.finishFails) {
    return injectedFailure(token, "finish", kHardwareError, kInternalTargetFailure, data.size());
  }
  token.updating = false;
  token.record.finished = true;
  note(token, "finish");
  return {};
}

void storeImageBlocks(std::vector<unsigned char>& image, std::uint32_t address,
                      std::span<const unsigned char> data) {
  // Offset is address times kImageBlockSize. Gaps below the write are filled with 0xFF, so writing
  // block 32 first leaves the earlier bytes at 0xFF. Later writes to the same address overwrite.
  std::size_t offset = std::size_t{address} * kImageBlockSize;
  if (image.size() < offset + data.size()) image.resize(offset + data.size(), 0xFF);
  std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Refusals come before the chunk index advances, so they do not use up an index. Every write past
// those checks, failed or not, takes the next index, so a retried write gets a new number.
ScsiAnswer answerImageWrite(TokenModel& token, std::uint32_t address, std::uint32_t blockCount,
                            int direction, std::span<const unsigned char> data) {
  const TokenFaults& faults = token.config.faults;
  int chunk = token.chunksInUpdate;
  std::string line = "chunk " + std::to_string(chunk) + " @" + std::to_string(address);
  if (!token.updating) return refuse(token, line, kCommandSequenceError, data.size());
  if (!sendsData(direction) || data.size() != std::size_t{blockCount} * kImageBlockSize) {
    return refuse(token, line, kInvalidFieldInBlock, data.size());
  }
  // Widened to 64 bits so that address plus count cannot wrap. For example, address 1000 with 32
  // blocks gives 1032, which exceeds 1024 and is refused.
  if (std::uint64_t{address} + blockCount > kImageCapacityBlocks) {
    return refuse(token, line, kAddressOutOfRange, data.size());
  }
  ++token.chunksInUpdate;
  if (chunk == faults.failingChunk && token.chunkFailuresLeft > 0) {
    --token.chunkFailuresLeft;
    return injectedFailure(token, line, kMediumError, kWriteError, data.size());
  }
  if (chunk == faults.timeoutChunk) {
    // The data never reached the flash.
    note(token, line + ": timed out");
    return timedOut(data.size());
  }
  // For example, 65536 bytes stores the first 32768 and reports a residual of 32768 with GOOD
  // status.
  if (chunk == faults.shortChunk) {
    const std::size_t delivered = data.size() / 2;
    storeImageBlocks(token.record.image, address, data.first(delivered));
    note(token, line + ": " + std::to_string(delivered) + " delivered");
    ScsiAnswer answer;
    answer.resid = static_cast<std::int32_t>(data.size() - delivered);
    return answer;
  }
  storeImageBlocks(token.record.image, address, data);
  note(token, line);
  // This write itself succeeds and is stored; only the request after it meets the unplugged token.
  if (chunk == faults.vanishAfterChunk) {
    token.unplugged = true;
    note(token, "vanished");
  }
  return {};
}

// The old response and read count are dropped before validation, so even a refused channel write
// ends the previous response.
ScsiAnswer answerCommandWrite(TokenModel& token, std::uint32_t byteCount, int direction,
                              std::span<const unsigned char> data) {
  token.response.clear();
  token.responseReads = 0;
  if (!sendsData(direction) || byteCount == 0 || data.size() != byteCount) {
    return refuse(token, "channel-command", kInvalidFieldInBlock, data.size());
  }
  // byteCount is at least 1 here, so data[0] exists for the refusal line.
  if (data.size() != 1 || data[0] != kVersionRequest) {
    return refuse(token, "channel-command " + hexByte(data[0]), kInvalidFieldInParameters,
                  data.size());
  }
  if (token.versionFailuresLeft > 0) {
    --token.versionFailuresLeft;
    return injectedFailure(token, "version-request", kHardwareError, kInternalTargetFailure,
                           data.size());
  }
  token.response = versionResponse(token.config);
  note(token, "version-request");
  return {};
}

// Every read begins at the response's first byte; the response stays until
// the next command on the channel.
ScsiAnswer answerResponseRead(TokenModel& token, std::uint32_t byteCount, int direction,
                              std::span<unsigned char> data) {
  std::string line = "read-response " + std::to_string(byteCount);
  if (direction != SG_DXFER_FROM_DEV || byteCount == 0 || data.size() != byteCount) {
    return refuse(token, line, kInvalidFieldInBlock, data.size());
  }
  if (token.response.empty()) return refuse(token, line, kCommandSequenceError, data.size());
  // The read index counts accepted reads since the last channel command, with the header read as
  // 0. It advances even when the read then fails.
  if (token.responseReads++ == token.config.faults.failingRead && token.readFailuresLeft > 0) {
    --token.readFailuresLeft;
    return injectedFailure(token, line, kHardwareError, kInternalTargetFailure, data.size());
  }
  // Reads never go past the response: asking 20 of a 16-byte response delivers 16 with a residual
  // of 4. With shortReads, a 16-byte read of it delivers 15 and notes "read-response 16: 15
  // delivered".
  std::size_t delivered = std::min(data.size(), token.response.size());
  if (token.config.faults.shortReads) --delivered;
  std::copy_n(token.response.begin(), delivered, data.begin());
  if (delivered < data.size()) line += ": " + std::to_string(delivered) + " delivered";
  note(token, line);
  ScsiAnswer answer;
  answer.resid = static_cast<std::int32_t>(data.size() - delivered);
  return answer;
}

}  // namespace

// The fault counts are copied into the model so they can be used up without changing the config.
TokenModel makeTokenModel(const TokenConfig& config) {
  TokenModel token;
  token.config = config;
  token.versionFailuresLeft = config.faults.versionRequestFailures;
  token.readFailuresLeft = config.faults.readFailures;
  token.enterUpdateFailuresLeft = config.faults.enterUpdateFailures;
  token.chunkFailuresLeft = config.faults.chunkFailures;
  return token;
}

// With the default config the record is "SVER", the version little-endian, and then "ABCD". Its 12
// bytes are announced as 0C 00 00 00, for 16 bytes in all. announcedLength and badRecordLength
// change only the announced header, never the record bytes.
std::vector<unsigned char> versionResponse(const TokenConfig& config) {
  std::vector<unsigned char> record = config.customRecord;
  if (record.empty()) {
    record = {'S', 'V', 'E', 'R'};
    appendLittleEndian(record, config.version);
    if (config.reportsTypes) {
      record.insert(record.end(), config.firstType, config.firstType + 2);
      record.insert(record.end(), config.secondType, config.secondType + 2);
    } else {
      record.insert(record.end(), 4, 0xFF);
    }
  }
  std::uint32_t announced = static_cast<std::uint32_t>(record.size());
  if (config.announcedLength >= 0) announced = static_cast<std::uint32_t>(config.announcedLength);
  if (config.faults.badRecordLength) announced = 0;
  std::vector<unsigned char> response;
  appendLittleEndian(response, announced);
  response.insert(response.end(), record.begin(), record.end());
  return response;
}

ScsiAnswer answerScsiRequest(TokenModel& token, int direction, std::span<const unsigned char> block,
                             std::span<unsigned char> data) {
  // Neither case records the block, since nothing reached the token.
  if (token.removed) return noDevice();
  if (token.unplugged) return lostWithTheToken(token);
  // Blocks are recorded before any check, so malformed and refused requests also appear in
  // commandBlocks.
  token.record.commandBlocks.emplace_back(block.begin(), block.end());
  std::uint8_t opcode = block.empty() ? 0 : block[0];
  if (block.size() != kBlockLength) {
    return refuse(token, "unknown " + hexByte(opcode), kInvalidOpcode, data.size());
  }
  // Worked out for every opcode but used only by WRITE(10) and READ(10).
  bool onChannel = blockAddress(block) == kCommandChannelAddress;
  switch (opcode) {
    case kEnterUpdateCode:
      return answerEnterUpdate(token, direction, data);
    case kFinishCode:
      return answerFinish(token, direction, data);
    case kWrite10:
      if (onChannel) return answerCommandWrite(token, transferLength(block), direction, data);
      return answerImageWrite(token, blockAddress(block), transferLength(block), direction, data);
    case kRead10:
      if (onChannel) return answerResponseRead(token, transferLength(block), direction, data);
      // Reads anywhere but the channel are refused as out of range; the image cannot be read back.
      return refuse(token, "read " + std::to_string(blockAddress(block)), kAddressOutOfRange,
                    data.size());
    default:
      return refuse(token, "unknown " + hexByte(opcode), kInvalidOpcode, data.size());
  }
}
