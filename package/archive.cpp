#include "package/archive.h"

#include <algorithm>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file_descriptor.h"

namespace {

// Entries larger than this cannot be extracted: the library's read call returns
// a signed 32-bit count.
constexpr std::uint64_t kLargestEntry = 0x7FFFFFFF;
constexpr std::uint64_t kLargestReadCall = 1u << 30;
// Extraction copies through a buffer of this size, so what an entry claims to
// hold never decides how much memory the updater reserves.
constexpr std::uint64_t kCopyChunkBytes = 64 * 1024;

// Makes entryName the archive's current entry and gives the size its record claims.
bool locateEntry(unzFile archive, const char* entryName, std::uint64_t* size) {
  if (unzLocateFile(archive, entryName, 0) != UNZ_OK) return false;
  unz_file_info info{};
  if (unzGetCurrentFileInfo(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return false;
  }
  *size = info.uncompressed_size;
  return true;
}

// Reads the current entry, opened by the caller, whole into buffer and closes it.
bool readOpenEntry(unzFile archive, unsigned char* buffer, std::uint64_t size) {
  std::uint64_t delivered = 0;
  int got = 0;
  do {
    auto count = static_cast<unsigned>(std::min(size - delivered, kLargestReadCall));
    got = unzReadCurrentFile(archive, buffer + delivered, count);
    if (got > 0) delivered += static_cast<std::uint64_t>(got);
  } while (got > 0 && delivered < size);
  // The library compares the data with the entry's CRC-32 only when the entry
  // is closed after its last byte was read.
  bool crcMatches = unzCloseCurrentFile(archive) == UNZ_OK;
  return got > 0 && delivered == size && crcMatches;
}

// Copies the current entry, opened by the caller, to file in fixed chunks and
// closes the entry. True only when exactly size bytes arrived and matched the
// entry's CRC-32.
bool copyOpenEntry(unzFile archive, int file, std::uint64_t size) {
  std::unique_ptr<unsigned char[]> chunk{new (std::nothrow) unsigned char[kCopyChunkBytes]};
  std::uint64_t copied = 0;
  bool written = chunk != nullptr;
  int got = 0;
  while (written && copied < size) {
    auto count = static_cast<unsigned>(std::min(size - copied, kCopyChunkBytes));
    got = unzReadCurrentFile(archive, chunk.get(), count);
    if (got <= 0) break;
    written = writeWhole(file, chunk.get(), static_cast<std::size_t>(got));
    copied += static_cast<std::uint64_t>(got);
  }
  bool crcMatches = unzCloseCurrentFile(archive) == UNZ_OK;
  return written && got > 0 && copied == size && crcMatches;
}

// Makes entryName the current entry and opens it for a copy. An empty entry
// cannot be read, so it cannot be extracted either.
bool openEntryForCopy(unzFile archive, const char* entryName, std::uint64_t* size) {
  if (archive == nullptr || !locateEntry(archive, entryName, size)) return false;
  if (*size == 0 || *size > kLargestEntry) return false;
  return unzOpenCurrentFile(archive) == UNZ_OK;
}

// Leaves no file that looks complete but is not. Only a regular file is
// removed: the path might name a device.
void removePartialFile(const char* path) {
  struct stat status {};
  if (stat(path, &status) == 0 && S_ISREG(status.st_mode)) unlink(path);
}

}  // namespace

bool readArchiveEntry(const char* archivePath, const char* entryName, void* buffer,
                      std::uint64_t* length) {
  if (entryName == nullptr || archivePath == nullptr || length == nullptr) return false;

  const OpenArchive archive(archivePath);
  std::uint64_t entrySize = 0;
  if (archive.handle == nullptr || !locateEntry(archive.handle, entryName, &entrySize))
    return false;

  if (buffer == nullptr) {
    *length = entrySize;
    return true;
  }
  if (*length < entrySize) {
    *length = entrySize;
    return false;
  }
  if (unzOpenCurrentFile(archive.handle) != UNZ_OK) return false;
  if (!readOpenEntry(archive.handle, static_cast<unsigned char*>(buffer), entrySize)) return false;
  *length = entrySize;
  return true;
}

bool copyArchiveEntry(const char* archivePath, const char* entryName, int fd) {
  if (entryName == nullptr || archivePath == nullptr || fd < 0) return false;
  const OpenArchive archive(archivePath);
  std::uint64_t size = 0;
  return openEntryForCopy(archive.handle, entryName, &size) &&
         copyOpenEntry(archive.handle, fd, size);
}

bool extractArchiveEntry(const char* archivePath, const char* entryName,
                         const char* destinationPath) {
  if (entryName == nullptr || archivePath == nullptr || destinationPath == nullptr) return false;

  const OpenArchive archive(archivePath);
  std::uint64_t size = 0;
  if (!openEntryForCopy(archive.handle, entryName, &size)) return false;

  FileDescriptor file{open(destinationPath, O_RDWR | O_CREAT | O_TRUNC, 0600)};
  if (file.fd < 0) {
    unzCloseCurrentFile(archive.handle);
    return false;
  }
  if (copyOpenEntry(archive.handle, file.fd, size) && file.close()) return true;
  removePartialFile(destinationPath);
  return false;
}
