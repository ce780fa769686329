#pragma once

#include <cstdint>

// With no image: the presence probe, true when the token is found and opens.
// With an image of at most kLargestImageBytes (package/layout.h): writes it to the token in 64 KiB
// chunks, driving setProgress.
bool downloadFirmware(const unsigned char* image, std::uint64_t length);
