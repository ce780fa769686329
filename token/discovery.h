#pragma once

#include <cstdint>

#include "os/file_descriptor.h"

// True when the SCSI generic node of that name is the token (vendor and model
// attributes in sysfs).
bool isTokenNode(const char* nodeName);

// Writes the name of the first token node that the sysfs directory lists.
bool findTokenNode(char* buffer, std::uint32_t capacity);

// Finds the token and opens its device node for reading and writing; the
// result is not open when there is no token or its node does not open.
FileDescriptor openToken();
