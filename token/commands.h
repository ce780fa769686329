#pragma once

#include <cstdint>

// The token's commands, each carried by one SCSI command to its open node (fd).

inline constexpr std::uint8_t kEnterUpdateCode = 0xCA;
inline constexpr std::uint8_t kFinishCode = 0xCB;
inline constexpr std::uint8_t kVersionRequest = 0xFB;

// A control code as the opcode of a command without data.
bool sendControlCode(int fd, std::uint8_t code);

// blockCount blocks of 2048 bytes from data, written at blockAddress. True
// only when every byte moved.
bool writeImageBlocks(int fd, const unsigned char* data, std::uint16_t blockCount,
                      std::uint32_t blockAddress);

// The command channel. byteCount, on the way in: the bytes to send or the
// capacity of buffer, at most 0xFFFF (the command's 16-bit transfer length);
// on the way out, after success: the bytes that moved, which may be fewer.
// After a failure it holds what it held on the way in.
bool writeTokenCommand(int fd, const unsigned char* command, std::uint32_t* byteCount);
bool readTokenResponse(int fd, unsigned char* buffer, std::uint32_t* byteCount);
