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

// True when the token's node is there but this process may not open it for
// reading and writing; nodePath (at least 256 bytes) receives its path.
bool tokenNodeDenied(char* nodePath, std::uint32_t capacity);

// Finds the token and takes an exclusive lock on its node that lasts as long
// as the result stays open, so that two updaters never talk to one token at
// once. Waits, sending nothing, while another process holds the lock. Not
// open when there is no token, its node does not open, or a termination
// signal ends the wait.
FileDescriptor lockToken();
