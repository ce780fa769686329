/*
 * Ties a file's life to its owner: create or adopt fills path, and renameTo, keep or remove ends
 * ownership by emptying it. The destructor calls remove, which after a successful renameTo or keep
 * finds path empty and unlinks nothing.
 */
#include "os/temporary_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

TemporaryFile::~TemporaryFile() { remove(); }

bool TemporaryFile::create(const char* pathPrefix) {
  if (exists()) return false;
  char pattern[kTemporaryPathBytes];
  const int length = std::snprintf(pattern, sizeof pattern, "%sXXXXXX", pathPrefix);
  // snprintf returns the length it wanted, so a result at or above the buffer size means the name
  // was cut and nothing is made.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof pattern) return false;
  const int fd = mkostemp(pattern, O_CLOEXEC);
  if (fd < 0) return false;
  file.fd = fd;
  std::memcpy(path, pattern, static_cast<std::size_t>(length) + 1);
  return true;
}

bool TemporaryFile::adopt(const char* existingPath) {
  if (exists() || std::strlen(existingPath) >= sizeof path) return false;
  std::memcpy(path, existingPath, std::strlen(existingPath) + 1);
  return true;
}

bool TemporaryFile::renameTo(const char* finalPath) {
  if (file.isOpen() && !file.close()) return false;
  if (std::rename(path, finalPath) != 0) return false;
  path[0] = '\0';
  return true;
}

bool TemporaryFile::keep() {
  const bool closed = !file.isOpen() || file.close();
  if (closed) path[0] = '\0';
  return closed;
}

void TemporaryFile::remove() {
  if (file.isOpen()) file.close();
  if (exists()) unlink(path);
  path[0] = '\0';
}
