#include "package/archive.h"

#include <algorithm>
#include <memory>
#include <new>

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/file_descriptor.h"

namespace {

// Entries larger than this cannot be read: the library's read call returns a
// signed 32-bit count. It also bounds what a damaged archive can make us reserve.
constexpr std::uint64_t kLargestEntry = 0x7FFFFFFF;
constexpr std::uint64_t kLargestReadCall = 1u << 30;

// An archive opened by unzOpen, closed on every path.
struct OpenArchive {
  unzFile handle;
  ~OpenArchive() {
    if (handle != nullptr) unzClose(handle);
  }
};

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

bool writeNewFile(const char* path, const unsigned char* data, std::uint64_t size) {
  FileDescriptor file{open(path, O_RDWR | O_CREAT | O_TRUNC, 0600)};
  if (file.fd < 0) return false;
  if (writeWhole(file.fd, data, size) && file.close()) return true;
  // Leave no file that looks complete but is not. Only a regular file is
  // removed: the path might name a device.
  struct stat status {};
  if (stat(path, &status) == 0 && S_ISREG(status.st_mode)) unlink(path);
  return false;
}

}  // namespace

bool readArchiveEntry(const char* archivePath, const char* entryName, void* buffer,
                      std::uint64_t* length) {
  if (entryName == nullptr || archivePath == nullptr || length == nullptr) return false;

  OpenArchive archive{unzOpen(archivePath)};
  if (archive.handle == nullptr) return false;
  if (unzLocateFile(archive.handle, entryName, 0) != UNZ_OK) return false;
  unz_file_info info{};
  if (unzGetCurrentFileInfo(archive.handle, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return false;
  }
  std::uint64_t entrySize = info.uncompressed_size;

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

bool extractArchiveEntry(const char* archivePath, const char* entryName,
                         const char* destinationPath) {
  if (destinationPath == nullptr) return false;
  std::uint64_t size = 0;
  if (!readArchiveEntry(archivePath, entryName, nullptr, &size)) return false;
  if (size > kLargestEntry) return false;

  std::unique_ptr<unsigned char[]> data{new (std::nothrow) unsigned char[size]};
  if (!data) return false;
  if (!readArchiveEntry(archivePath, entryName, data.get(), &size)) return false;
  return writeNewFile(destinationPath, data.get(), size);
}
