#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/vm/bulk_only.h"
#include "tools/tokensim/token_model.h"

// The token as a USB mass-storage device: answers each command that arrives in
// a CBW. The commands the kernel sends to attach and describe a disk are
// answered here; every other command is the token's and goes to the token
// model that the simulated token answers with too.

// Before the updater runs, the kernel reads the medium (the partition scan of
// the sd driver). The token shows a small blank medium, its 2 MiB image area:
// reads outside the command channel return zeros, so the scan finds no
// partition table and ends at once, where refused reads would make the kernel
// log I/O errors and retry; and they stay out of the token's record, which then
// shows only what the updater sent.
inline constexpr std::uint32_t kMediumBlocks = 1024;

struct EmulatedToken {
  TokenModel model;
  std::vector<std::uint8_t> sense;  // of the last failed command, for REQUEST SENSE
  // The kernel's commands answered here, one line each ("INQUIRY", "READ 0+1").
  std::vector<std::string> kernelCommands;
};

enum class ReplyKind {
  status,    // the data phase (if any), then the CSW
  withhold,  // nothing more: the host times out and resets the device
  unplug,    // the device disconnects instead of answering
};

struct DeviceReply {
  ReplyKind kind = ReplyKind::status;
  std::vector<std::uint8_t> data;  // to the host; at most the CBW's data length
  std::uint32_t residue = 0;
  std::uint8_t status = kCommandPassed;
};

EmulatedToken makeEmulatedToken(const TokenConfig& config);

// Whether the token lets this command time out. The device then leaves its
// data with the host, so that, as with a token that hangs, nothing moves.
bool timesOut(const EmulatedToken& token, const CommandWrapper& command);

// hostData is what the host sent in the data phase (empty unless the data
// phase runs host to device). After the reply, model.unplugged says whether
// the device disconnects.
DeviceReply answerCommand(EmulatedToken& token, const CommandWrapper& command,
                          std::span<const std::uint8_t> hostData);
