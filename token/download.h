#pragma once

#include <cstdint>

// The token stages an image in an area of this size; a larger one cannot be written.
inline constexpr std::uint64_t kLargestImageBytes = 2 * 1024 * 1024;

// With no image: the presence probe, true when the token is found and opens.
// With an image: writes it to the token in 64 KiB chunks, driving setProgress.
bool downloadFirmware(const unsigned char* image, std::uint64_t length);
