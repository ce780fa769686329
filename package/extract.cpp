#include "package/extract.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "os/file_descriptor.h"
#include "os/temporary_file.h"

// The search constant; it must be the only copy of the text in the updater
// (see findPackageOffset). Written as single characters so that no terminator
// follows it.
extern const char kPackageMarker[8] = {'K', 'X', 'D', 'A', 'T', 'B', 'E', 'G'};

namespace {

constexpr const char* kArchivePathPrefix = "/tmp/kx";

// The marker's address is read through a volatile pointer so that the compiler
// cannot fold the comparison into an 8-byte immediate operand: that would put a
// second copy of the text into the program's code, and the marker of an
// appended package would no longer be the second occurrence.
const char* const volatile kStoredMarker = kPackageMarker;

// The executable file, read whole into memory.
struct ExecutableImage {
  std::unique_ptr<unsigned char[]> bytes;
  std::uint32_t size = 0;
};

// The running program itself, opened through the process's own link to it:
// its path may be too long for a buffer, and the file at that path may have
// been replaced since the program started. Without /proc there is no link to
// follow, which counts as a path that cannot be read.
UpdateStatus readExecutable(ExecutableImage* image) {
  FileDescriptor executable{open("/proc/self/exe", O_RDONLY | O_CLOEXEC)};
  if (executable.fd < 0) {
    return errno == ENOENT ? kStatusNoExecutablePath : kStatusExecutableNotOpened;
  }

  off_t end = lseek(executable.fd, 0, SEEK_END);
  if (end <= 0 || lseek(executable.fd, 0, SEEK_SET) != 0) return kStatusExecutableEmpty;
  // Sizes and offsets of a package are 32-bit quantities.
  if (end > std::numeric_limits<std::uint32_t>::max()) return kStatusNoMemoryForExecutable;

  image->size = static_cast<std::uint32_t>(end);
  image->bytes.reset(new (std::nothrow) unsigned char[image->size]);
  if (!image->bytes) return kStatusNoMemoryForExecutable;
  if (!readWhole(executable.fd, image->bytes.get(), image->size)) return kStatusExecutableNotRead;
  return kStatusSuccess;
}

}  // namespace

std::uint32_t findPackageOffset(const unsigned char* buffer, std::uint32_t size) {
  if (buffer == nullptr || size < kPackageMarkerLength) return 0;
  const auto* marker = reinterpret_cast<const unsigned char*>(kStoredMarker);

  // Candidates are the positions whose 8 bytes lie wholly inside the buffer.
  const unsigned char* candidatesEnd = buffer + (size - kPackageMarkerLength) + 1;
  const unsigned char* position = buffer;
  bool firstSeen = false;
  while (position < candidatesEnd) {
    const void* hit =
        std::memchr(position, marker[0], static_cast<std::size_t>(candidatesEnd - position));
    if (hit == nullptr) return 0;
    position = static_cast<const unsigned char*>(hit);
    if (std::memcmp(position, marker, kPackageMarkerLength) == 0) {
      if (firstSeen) return static_cast<std::uint32_t>(position - buffer + kPackageMarkerLength);
      firstSeen = true;
    }
    ++position;
  }
  return 0;
}

UpdateStatus extractPackage(char* archivePath) {
  ExecutableImage executable;
  UpdateStatus readStatus = readExecutable(&executable);
  if (readStatus != kStatusSuccess) return readStatus;

  std::uint32_t offset = findPackageOffset(executable.bytes.get(), executable.size);
  if (offset == 0) return kStatusMarkerNotFound;

  TemporaryFile archive;
  if (!archive.create(kArchivePathPrefix)) return kStatusArchiveNotCreated;
  if (!writeWhole(archive.file.fd, executable.bytes.get() + offset, executable.size - offset) ||
      !archive.file.close()) {
    return kStatusArchiveNotWritten;
  }
  // The path fits the caller's buffer: "/tmp/kx" and six characters.
  std::memcpy(archivePath, archive.path, kArchivePathBytes);
  archive.keep();
  return kStatusSuccess;
}
