#pragma once

#include <cstddef>

// Owns one open descriptor and closes it when it goes out of scope.
struct FileDescriptor {
  int fd = -1;

  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor();

  bool isOpen() const { return fd >= 0; }

  // Closes now. False when close reports an error: written data may be lost.
  bool close();
};

// Reads exactly size bytes, continuing after short reads. False on an error or
// when the file ends first.
bool readWhole(int fd, unsigned char* data, std::size_t size);

// Writes exactly size bytes, continuing after partial writes. False on an error.
bool writeWhole(int fd, const unsigned char* data, std::size_t size);
