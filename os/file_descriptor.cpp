/*
 * Closes a descriptor that FileDescriptor owns and moves whole buffers through raw read and write
 * calls: each helper retries a call that a signal interrupted and resumes after a short transfer
 * until every byte has moved.
 */
#include "os/file_descriptor.h"

#include <cerrno>

#include <unistd.h>

FileDescriptor::~FileDescriptor() {
  if (fd >= 0) ::close(fd);
}

bool FileDescriptor::close() {
  int result = ::close(fd);
  // Cleared whatever close returned, so the destructor never closes the same number a second time.
  fd = -1;
  return result == 0;
}

bool readWhole(int fd, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd, data + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool writeWhole(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t written = ::write(fd, data + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}
