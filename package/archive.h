#pragma once

#include <minizip/unzip.h>

#include <cstdint>

// An archive opened by unzOpen, closed when it goes out of scope.
struct OpenArchive {
  unzFile handle = nullptr;

  explicit OpenArchive(const char* path) : handle(unzOpen(path)) {}
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;
  ~OpenArchive() {
    if (handle != nullptr) unzClose(handle);
  }
};

// Size query (buffer null) or whole read of one entry of a ZIP archive.
// length: in, the buffer's capacity; out, the entry's uncompressed size.
// A read succeeds only when every byte of the entry arrived and matched the
// entry's CRC-32; an entry of size 0 cannot be read.
bool readArchiveEntry(const char* archivePath, const char* entryName, void* buffer,
                      std::uint64_t* length);

// Copies one entry into the open file fd, from its current position, through
// a fixed-size buffer. True only when every byte arrived and matched the
// entry's CRC-32; what was written before a failure is the caller's to remove.
bool copyArchiveEntry(const char* archivePath, const char* entryName, int fd);

// Copies one entry into the file destinationPath, created with mode 0600 or
// truncated, through a fixed-size buffer: memory use does not grow with the
// entry. When the data turns out damaged or a write fails, the destination is
// removed.
bool extractArchiveEntry(const char* archivePath, const char* entryName,
                         const char* destinationPath);
