/*
 * Reads and writes the two Bulk-Only Transport wrappers at fixed little-endian offsets.
 * parseCommandWrapper checks length, signature and command block length before it fills the
 * caller's struct. statusWrapper builds the answer from a tag, a residue and a status.
 */
#include "tests/vm/bulk_only.h"

#include <algorithm>

namespace {

constexpr std::uint32_t kCommandSignature = 0x43425355;  // "USBC"
constexpr std::uint32_t kStatusSignature = 0x53425355;   // "USBS"
constexpr std::uint8_t kDirectionIn = 0x80;

std::uint32_t littleEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

void putLittleEndian32(std::uint8_t* at, std::uint32_t value) {
  for (int index = 0; index < 4; ++index)
    at[index] = static_cast<std::uint8_t>(value >> (8 * index));
}

}  // namespace

bool parseCommandWrapper(std::span<const std::uint8_t> bytes, CommandWrapper* wrapper) {
  if (bytes.size() != kCommandWrapperLength) return false;
  if (littleEndian32(bytes, 0) != kCommandSignature) return false;
  // Only the low five bits of byte 14 hold the length; for example, 0x2A gives 10.
  std::uint8_t blockLength = bytes[14] & 0x1F;
  if (blockLength < 1 || blockLength > 16) return false;
  // Every check comes before the first write, so a false return leaves the caller's struct as it
  // was.
  wrapper->tag = littleEndian32(bytes, 4);
  wrapper->dataLength = littleEndian32(bytes, 8);
  wrapper->toHost = (bytes[12] & kDirectionIn) != 0;
  wrapper->lun = bytes[13] & 0x0F;
  wrapper->blockLength = blockLength;
  // Clears bytes that an earlier parse left past blockLength.
  wrapper->block.fill(0);
  std::copy_n(bytes.begin() + 15, blockLength, wrapper->block.begin());
  return true;
}

std::array<std::uint8_t, kStatusWrapperLength> statusWrapper(std::uint32_t tag,
                                                             std::uint32_t residue,
                                                             std::uint8_t status) {
  std::array<std::uint8_t, kStatusWrapperLength> bytes{};
  putLittleEndian32(&bytes[0], kStatusSignature);
  putLittleEndian32(&bytes[4], tag);
  putLittleEndian32(&bytes[8], residue);
  bytes[12] = status;
  return bytes;
}
