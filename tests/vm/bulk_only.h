#pragma once

#include <array>
#include <cstdint>
#include <span>

// USB mass storage Bulk-Only Transport: the 31-byte command block wrapper
// (CBW) the host sends on the bulk-out endpoint, and the 13-byte command status
// wrapper (CSW) the device answers with on the bulk-in endpoint.

inline constexpr std::size_t kCommandWrapperLength = 31;
inline constexpr std::size_t kStatusWrapperLength = 13;

// CSW status values.
inline constexpr std::uint8_t kCommandPassed = 0;
inline constexpr std::uint8_t kCommandFailed = 1;

// Class-specific control requests on the interface.
inline constexpr std::uint8_t kGetMaxLunRequest = 0xFE;
inline constexpr std::uint8_t kBulkOnlyResetRequest = 0xFF;

struct CommandWrapper {
  std::uint32_t tag = 0;
  std::uint32_t dataLength = 0;  // bytes the host expects to move
  bool toHost = false;           // the data phase, if any, runs device to host
  std::uint8_t lun = 0;
  std::uint8_t blockLength = 0;
  std::array<std::uint8_t, 16> block{};

  std::span<const std::uint8_t> commandBlock() const { return {block.data(), blockLength}; }
};

// false for anything but a well-formed CBW: wrong length or signature, or a
// command block length outside 1 to 16.
bool parseCommandWrapper(std::span<const std::uint8_t> bytes, CommandWrapper* wrapper);

std::array<std::uint8_t, kStatusWrapperLength> statusWrapper(std::uint32_t tag,
                                                             std::uint32_t residue,
                                                             std::uint8_t status);
