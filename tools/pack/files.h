#pragma once

#include <string>

// Reads a regular file whole. False when it is missing, not a regular file or
// unreadable.
bool readFileContents(const std::string& path, std::string* contents);

// Writes all of bytes to fd; false on an error.
bool writeBytes(int fd, const std::string& bytes);
