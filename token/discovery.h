#pragma once

#include <cstdint>

// True when the SCSI generic node of that name is the token (vendor and model
// attributes in sysfs).
bool isTokenNode(const char* nodeName);

// Writes the name of the first token node that the sysfs directory lists.
bool findTokenNode(char* buffer, std::uint32_t capacity);

// An open file descriptor, closed when this goes out of scope.
struct OpenFile {
  int fd = -1;

  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  bool isOpen() const { return fd >= 0; }
};

// Finds the token and opens its device node for reading and writing; the
// result is not open when there is no token or its node does not open.
OpenFile openToken();
