#pragma once

#include <cstdint>

// Carries one SCSI command to an open SCSI generic node and waits for it.
// data and byteCount are given together or not at all; on success byteCount
// holds the bytes that moved, on failure it is left as it was.
bool sgExecute(int fd, int direction, const unsigned char* command, std::uint8_t commandLength,
               void* data, std::uint32_t* byteCount);
