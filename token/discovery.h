#pragma once

#include <cstdint>

// True when the SCSI generic node of that name is the token (vendor and model
// attributes in sysfs).
bool isTokenNode(const char* nodeName);

// Writes the name of the first token node that the sysfs directory lists.
bool findTokenNode(char* buffer, std::uint32_t capacity);
