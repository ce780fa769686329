/*
 * Answers, for an emulated USB storage token, each parsed command block wrapper with data, a
 * residue and a status, or with a reply kind that tells the caller to withhold the status or
 * unplug. answerKernelCommand first serves, from fixed data, the SCSI commands the kernel drivers
 * issue on their own. Everything else goes to the token model through answerScsiRequest, with the
 * sg transfer direction and host data. A failed command leaves fixed-format sense in token.sense,
 * and the next REQUEST SENSE returns and clears it.
 */
#include "tests/vm/emulated_token.h"

#include <scsi/sg.h>

#include <algorithm>

namespace {

constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kModeSense6 = 0x1A;
constexpr std::uint8_t kStartStopUnit = 0x1B;
constexpr std::uint8_t kPreventAllowRemoval = 0x1E;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kSynchronizeCache10 = 0x35;
constexpr std::uint8_t kModeSense10 = 0x5A;

constexpr std::uint8_t kIllegalRequest = 0x05;
constexpr std::uint8_t kAddressOutOfRange = 0x21;
constexpr std::uint8_t kInvalidFieldInBlock = 0x24;

std::uint32_t bigEndian32(std::span<const std::uint8_t> block, std::size_t at) {
  return std::uint32_t{block[at]} << 24 | std::uint32_t{block[at + 1]} << 16 |
         std::uint32_t{block[at + 2]} << 8 | std::uint32_t{block[at + 3]};
}

std::vector<std::uint8_t> fixedSense(std::uint8_t senseKey, std::uint8_t code) {
  std::vector<std::uint8_t> sense(kSenseLength, 0);
  sense[0] = 0x70;  // current error, fixed format
  sense[2] = senseKey;
  // Byte 7 counts the bytes after the first eight.
  sense[7] = kSenseLength - 8;  // additional sense length
  sense[12] = code;
  return sense;
}

// The data the device has for the host, cut to what the host asked for.
DeviceReply dataReply(const CommandWrapper& command, std::vector<std::uint8_t> data) {
  DeviceReply reply;
  // Only device-to-host commands carry data, so any other command has its whole dataLength as
  // residue.
  if (!command.toHost) data.clear();
  // The data is cut to what the host asked for, and the shortfall becomes the residue. For
  // example, a request for 255 bytes of 36-byte inquiry data gives a residue of 219.
  if (data.size() > command.dataLength) data.resize(command.dataLength);
  reply.residue = command.dataLength - static_cast<std::uint32_t>(data.size());
  reply.data = std::move(data);
  return reply;
}

DeviceReply failed(EmulatedToken& token, const CommandWrapper& command, std::uint8_t code) {
  token.sense = fixedSense(kIllegalRequest, code);
  DeviceReply reply;
  reply.status = kCommandFailed;
  // A failed command moves nothing, so the whole requested length is residue and the host reads
  // the cause with REQUEST SENSE.
  reply.residue = command.dataLength;
  return reply;
}

std::vector<std::uint8_t> inquiryData() {
  std::vector<std::uint8_t> data(36, 0);
  data[0] = 0x00;  // a direct-access block device
  data[1] = 0x80;  // removable medium, as USB sticks report
  data[2] = 0x02;
  data[3] = 0x02;  // response data format
  data[4] = 31;    // additional length
  const std::string identity = "KESTRIX KestrixHsmStick 0001";
  std::copy(identity.begin(), identity.end(), data.begin() + 8);
  return data;
}

std::vector<std::uint8_t> capacityData() {
  constexpr std::uint32_t lastBlock = kMediumBlocks - 1;
  // Only the low two bytes of each field are written, so this holds a last block below 65536 and a
  // block size whose low byte is zero. For example, 512 gives 0, 0, 2, 0.
  return {
      0, 0, static_cast<std::uint8_t>(lastBlock >> 8),       static_cast<std::uint8_t>(lastBlock),
      0, 0, static_cast<std::uint8_t>(kImageBlockSize >> 8), 0};
}

void note(EmulatedToken& token, const std::string& line) { token.kernelCommands.push_back(line); }

// The commands the kernel's usb-storage, sd and sg drivers send on their own.
// false: not one of them.
bool answerKernelCommand(EmulatedToken& token, const CommandWrapper& command, DeviceReply* reply) {
  std::span<const std::uint8_t> block = command.commandBlock();
  // block[0] exists because parseCommandWrapper rejects block lengths below 1.
  switch (block[0]) {
    case kTestUnitReady:
      note(token, "TEST UNIT READY");
      *reply = dataReply(command, {});
      return true;
    case kRequestSense: {
      note(token, "REQUEST SENSE");
      std::vector<std::uint8_t> sense = token.sense;
      if (sense.empty()) sense = fixedSense(0, 0);  // NO SENSE
      // Sense is reported once; a second REQUEST SENSE gets NO SENSE.
      token.sense.clear();
      // Byte 4 is the allocation length, so 0 yields no data.
      if (block.size() > 4) sense.resize(std::min<std::size_t>(sense.size(), block[4]));
      *reply = dataReply(command, sense);
      return true;
    }
    case kInquiry:
      note(token, "INQUIRY");
      // No vital product data pages: the kernel does not ask a USB device for them.
      if (block.size() > 1 && (block[1] & 0x01) != 0) {
        *reply = failed(token, command, kInvalidFieldInBlock);
        return true;
      }
      *reply = dataReply(command, inquiryData());
      return true;
    case kModeSense6:
      note(token, "MODE SENSE(6)");
      // A header only: medium type 0, not write-protected, no block descriptor, no page.
      *reply = dataReply(command, {3, 0, 0, 0});
      return true;
    case kModeSense10:
      note(token, "MODE SENSE(10)");
      *reply = dataReply(command, {0, 6, 0, 0, 0, 0, 0, 0});
      return true;
    case kStartStopUnit:
    case kPreventAllowRemoval:
    case kSynchronizeCache10:
      note(token, block[0] == kPreventAllowRemoval ? "PREVENT ALLOW MEDIUM REMOVAL"
                  : block[0] == kStartStopUnit     ? "START STOP UNIT"
                                                   : "SYNCHRONIZE CACHE");
      *reply = dataReply(command, {});
      return true;
    case kReadCapacity10:
      note(token, "READ CAPACITY");
      *reply = dataReply(command, capacityData());
      return true;
    case kRead10: {
      // A READ(10) of the command channel address, or one with another length, is left to the
      // token model.
      if (block.size() != 10 || bigEndian32(block, 2) == kCommandChannelAddress) return false;
      std::uint32_t address = bigEndian32(block, 2);
      // The transfer length is big-endian in bytes 7 and 8.
      std::uint32_t count = std::uint32_t{block[7]} << 8 | block[8];
      note(token, "READ " + std::to_string(address) + "+" + std::to_string(count));
      // Summing in 64 bits keeps an address near 2^32 from wrapping. Starting at the last block
      // with a count of 2 fails.
      if (std::uint64_t{address} + count > kMediumBlocks) {
        *reply = failed(token, command, kAddressOutOfRange);
        return true;
      }
      *reply = dataReply(command, std::vector<std::uint8_t>(std::size_t{count} * kImageBlockSize));
      return true;
    }
    default:
      return false;
  }
}

int transferDirection(const CommandWrapper& command) {
  // No data phase whenever dataLength is 0, whatever the direction bit says.
  if (command.dataLength == 0) return SG_DXFER_NONE;
  return command.toHost ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
}

}  // namespace

EmulatedToken makeEmulatedToken(const TokenConfig& config) {
  EmulatedToken token;
  token.model = makeTokenModel(config);
  return token;
}

bool timesOut(const EmulatedToken& token, const CommandWrapper& command) {
  // Working on a copy of the token leaves the real token's sense and kernel log unchanged.
  EmulatedToken trial = token;
  // For host-to-device commands, host data not yet read is passed as dataLength zero bytes.
  std::vector<std::uint8_t> unread(command.toHost ? 0 : command.dataLength, 0);
  return answerCommand(trial, command, unread).kind == ReplyKind::withhold;
}

DeviceReply answerCommand(EmulatedToken& token, const CommandWrapper& command,
                          std::span<const std::uint8_t> hostData) {
  DeviceReply reply;
  if (answerKernelCommand(token, command, &reply)) return reply;

  std::vector<std::uint8_t> data(command.dataLength, 0);
  // Host data fills the buffer only up to the shorter of the two lengths; the rest stays zero.
  if (!command.toHost) {
    std::copy_n(hostData.begin(), std::min<std::size_t>(hostData.size(), data.size()),
                data.begin());
  }
  ScsiAnswer answer =
      answerScsiRequest(token.model, transferDirection(command), command.commandBlock(), data);
  // A time-out withholds the status wrapper instead of failing the command.
  if (answer.hostStatus == kHostTimeOut) {
    reply.kind = ReplyKind::withhold;
    return reply;
  }
  // Any other transport error ends with the device unplugged.
  if (answer.ioctlResult != 0 || answer.hostStatus != 0) {
    reply.kind = ReplyKind::unplug;
    return reply;
  }
  // Clamping resid to dataLength keeps the subtraction below from wrapping. For example, resid 600
  // with dataLength 512 gives residue 512 and no data.
  std::uint32_t residue =
      std::min<std::uint32_t>(static_cast<std::uint32_t>(answer.resid), command.dataLength);
  if (answer.status != kStatusGood) {
    // Kept for the host's next REQUEST SENSE.
    token.sense = answer.sense;
    reply.status = kCommandFailed;
    reply.residue = residue;
    return reply;
  }
  if (command.toHost) {
    // Only device-to-host data goes back, trimmed by the residue.
    data.resize(command.dataLength - residue);
    reply.data = std::move(data);
  }
  reply.residue = residue;
  return reply;
}
