#include "token/version.h"

#include <cstdio>
#include <cstring>

#include "token/commands.h"
#include "token/discovery.h"

namespace {

constexpr std::uint32_t kHeaderBytes = 4;
constexpr std::uint32_t kLargestRecordBytes = 3072;
constexpr std::size_t kTypeCodeBytes = 3;
constexpr char kRecordTag[4] = {'S', 'V', 'E', 'R'};
constexpr std::size_t kVersionOffset = 4;
constexpr std::size_t kTypeCodesOffset = 8;

std::uint32_t littleEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Asks for the version record and reads it into record, which the caller filled
// with 0xFF so that bytes a short record leaves out read as 0xFF.
bool readVersionRecord(int fd, unsigned char (&record)[kLargestRecordBytes]) {
  const unsigned char request[] = {kVersionRequest};
  std::uint32_t requestBytes = sizeof request;
  if (!writeTokenCommand(fd, request, &requestBytes)) return false;

  unsigned char header[kHeaderBytes];
  std::uint32_t headerBytes = kHeaderBytes;
  if (!readTokenResponse(fd, header, &headerBytes) || headerBytes != kHeaderBytes) return false;
  const std::uint32_t recordBytes = littleEndian32(header);
  if (recordBytes == 0 || recordBytes > kLargestRecordBytes) return false;

  // The response is read again from its start, header included.
  unsigned char response[kHeaderBytes + kLargestRecordBytes];
  std::uint32_t responseBytes = kHeaderBytes + recordBytes;
  if (!readTokenResponse(fd, response, &responseBytes)) return false;
  if (responseBytes != kHeaderBytes + recordBytes) return false;
  std::memcpy(record, response + kHeaderBytes, recordBytes);
  return true;
}

}  // namespace

bool queryFirmwareVersion(char* version, char* firstType, char* secondType) {
  std::memset(firstType, 0, kTypeCodeBytes);
  std::memset(secondType, 0, kTypeCodeBytes);

  unsigned char record[kLargestRecordBytes];
  std::memset(record, 0xFF, sizeof record);
  {
    const FileDescriptor token = openToken();
    if (!token.isOpen() || !readVersionRecord(token.fd, record)) return false;
  }
  if (std::memcmp(record, kRecordTag, sizeof kRecordTag) != 0) return false;

  // Type code bytes all 0xFF: the token reports no device type.
  const unsigned char* typeCodes = record + kTypeCodesOffset;
  const unsigned char noTypeCodes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  if (std::memcmp(typeCodes, noTypeCodes, sizeof noTypeCodes) != 0) {
    std::memcpy(firstType, typeCodes, 2);
    std::memcpy(secondType, typeCodes + 2, 2);
  }
  (void)std::snprintf(version, 9, "%08X", littleEndian32(record + kVersionOffset));
  return true;
}
