#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/tokensim/simulated_token.h"

// The token's side of the wire: answers one SG_IO request at a time the way
// the token's firmware does. No I/O here; the umockdev glue feeds it.

inline constexpr std::uint32_t kImageBlockSize = 2048;
inline constexpr std::uint32_t kCommandChannelAddress = 0xFFFF0000;

inline constexpr std::uint8_t kStatusGood = 0x00;
inline constexpr std::uint8_t kStatusCheckCondition = 0x02;
inline constexpr std::uint16_t kHostTimeOut = 0x03;  // DID_TIME_OUT
inline constexpr std::uint16_t kHostError = 0x07;    // DID_ERROR
inline constexpr std::uint16_t kDriverSense = 0x08;  // DRIVER_SENSE: sense data came back
inline constexpr std::size_t kSenseLength = 18;      // fixed-format sense data

// What the token holds between requests.
struct TokenModel {
  TokenConfig config;
  int versionFailuresLeft = 0;
  int readFailuresLeft = 0;
  int enterUpdateFailuresLeft = 0;
  int chunkFailuresLeft = 0;
  bool updating = false;                // between the enter-update and the finish code
  int chunksInUpdate = 0;               // image writes since the enter-update code
  std::vector<unsigned char> response;  // answer to the last command on the channel
  int responseReads = 0;                // reads of that answer so far
  bool unplugged = false;               // disconnected: the next request ends with DID_ERROR ...
  bool removed = false;  // ... and after it the node is gone: requests fail with ENODEV
  TokenRecord record;
};

// The outcome of one request, as the SCSI generic driver hands it back.
struct ScsiAnswer {
  int ioctlResult = 0;  // -1: the ioctl itself fails with ioctlErrno
  int ioctlErrno = 0;
  std::uint8_t status = kStatusGood;
  std::uint16_t hostStatus = 0;
  std::uint16_t driverStatus = 0;
  std::int32_t resid = 0;
  std::vector<unsigned char> sense;  // fixed-format sense data with CHECK CONDITION
};

TokenModel makeTokenModel(const TokenConfig& config);

// The response the token holds after a version request: a 4-byte little-endian
// length, then the record.
std::vector<unsigned char> versionResponse(const TokenConfig& config);

// direction is the sg_io_hdr direction; data is the transfer buffer (read from
// for writes, filled for reads).
ScsiAnswer answerScsiRequest(TokenModel& token, int direction, std::span<const unsigned char> block,
                             std::span<unsigned char> data);
