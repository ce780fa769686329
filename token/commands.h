#pragma once

#include <cstdint>

inline constexpr std::uint8_t kEnterUpdateCode = 0xCA;
inline constexpr std::uint8_t kFinishCode = 0xCB;
inline constexpr std::uint8_t kVersionRequest = 0xFB;

bool sendControlCode(int fd, std::uint8_t code);
bool writeImageBlocks(int fd, const unsigned char* data, std::uint16_t blockCount,
                      std::uint32_t blockAddress);
bool writeTokenCommand(int fd, const unsigned char* command, std::uint32_t* byteCount);
bool readTokenResponse(int fd, unsigned char* buffer, std::uint32_t* byteCount);
