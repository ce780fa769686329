#pragma once

#include <cstdint>

#include "app/update_status.h"

// Position just past the second occurrence of the package marker in the buffer,
// or 0 when the buffer is null, empty or holds the marker fewer than two times.
std::uint32_t findPackageOffset(const unsigned char* buffer, std::uint32_t size);

// Writes the ZIP archive appended to the running executable to a new file made
// from "/tmp/kxXXXXXX". Returns kStatusSuccess and the file's path in
// archivePath (at least 14 bytes), or a code from 0xE003 to 0xE00A with nothing
// left behind.
UpdateStatus extractPackage(char* archivePath);
