#pragma once

#include <cstddef>
#include <cstdint>

#include "app/update_status.h"

// The 8 bytes that separate the updater's executable from its appended ZIP
// archive, with no terminator. The updater holds this text exactly once (this
// constant), so the marker of an appended package is its second occurrence.
extern const char kPackageMarker[8];
inline constexpr std::size_t kPackageMarkerLength = sizeof kPackageMarker;

// Position just past the second occurrence of the package marker in the buffer,
// or 0 when the buffer is null, empty or holds the marker fewer than two times.
std::uint32_t findPackageOffset(const unsigned char* buffer, std::uint32_t size);

// The size of the buffer that receives the temporary archive's path.
inline constexpr std::size_t kArchivePathBytes = 14;

// Writes the ZIP archive appended to the running executable to a new file made
// from "/tmp/kxXXXXXX". Returns kStatusSuccess and the file's path in
// archivePath (kArchivePathBytes), or a code from 0xE003 to 0xE00A with nothing
// left behind and archivePath untouched.
UpdateStatus extractPackage(char* archivePath);
