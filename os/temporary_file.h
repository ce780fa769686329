#pragma once

#include <cstddef>

#include "os/file_descriptor.h"

inline constexpr std::size_t kTemporaryPathBytes = 1040;

// A file made under a new unique name, owned with its descriptor. The file is
// removed when the owner goes out of scope unless it was renamed into place or
// kept. Removal never follows a path that the owner did not make or adopt.
struct TemporaryFile {
  char path[kTemporaryPathBytes] = {};  // empty: no file is owned
  FileDescriptor file{-1};

  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  bool exists() const { return path[0] != '\0'; }

  // Makes pathPrefix followed by six unique characters ("/tmp/kx" gives
  // "/tmp/kxXXXXXX"), in the directory that the prefix names, with mode 0600
  // (less the umask) and its descriptor closed on exec. False when the path
  // does not fit or the file cannot be made.
  bool create(const char* pathPrefix);
  // Takes over a file that another owner made and kept.
  bool adopt(const char* existingPath);
  // Closes the file and renames it onto finalPath; from then on it is not removed.
  bool renameTo(const char* finalPath);
  // Closes the file and leaves it in place.
  bool keep();
  // Removes the file now.
  void remove();
};
