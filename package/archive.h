#pragma once

#include <cstdint>

// Size query (buffer null) or whole read of one entry of a ZIP archive.
// length: in, the buffer's capacity; out, the entry's uncompressed size.
bool readArchiveEntry(const char* archivePath, const char* entryName, void* buffer,
                      std::uint64_t* length);

// Copies one entry into the file destinationPath.
bool extractArchiveEntry(const char* archivePath, const char* entryName,
                         const char* destinationPath);
