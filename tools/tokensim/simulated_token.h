#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A token simulated at the operating-system boundary: a fake
// /sys/class/scsi_generic and /dev/sgN (umockdev) whose SG_IO requests are
// answered by a model of the token. The process that uses the token's devices
// must run with umockdev's preload library (umockdev-wrapper).

// Faults the token can be told to show. Counts are "how many times"; -1 means never.
struct TokenFaults {
  int versionRequestFailures = 0;  // the version request fails this many times
  bool badRecordLength = false;    // the response header announces 0 bytes
  bool shortReads = false;         // response reads deliver fewer bytes than asked
  int failingChunk = -1;           // chunk index k whose write fails ...
  int chunkFailures = 0;           // ... this many times (a large number: always)
  bool enterUpdateFails = false;
  bool finishFails = false;
  int timeoutChunk = -1;     // chunk answered with GOOD status but host_status DID_TIME_OUT
  int vanishAfterChunk = -1;  // the token disappears after this chunk was written
};

struct TokenConfig {
  bool present = true;
  int tokenCount = 1;
  int otherDevicesBefore = 0;  // SCSI devices that are not the token, listed before it
  int otherDevicesAfter = 0;   // ... and after it
  std::uint32_t version = 0x12345678;
  bool reportsTypes = true;  // false: the record carries FF FF FF FF as its type codes
  char firstType[2] = {'A', 'B'};
  char secondType[2] = {'C', 'D'};
  TokenFaults faults;
};

// What the token saw, in order.
struct TokenRecord {
  std::vector<std::string> commands;  // e.g. "enter-update", "chunk 0 @0", "finish", "version-request"
  std::vector<unsigned char> image;   // the bytes received between enter-update and finish
  bool finished = false;              // finish code received after the last block
};

struct SimulatedToken;

// Builds the fake devices and starts answering SG_IO; null on failure.
SimulatedToken* startSimulatedToken(const TokenConfig& config);
void stopSimulatedToken(SimulatedToken* token);
TokenRecord tokenRecord(const SimulatedToken* token);
