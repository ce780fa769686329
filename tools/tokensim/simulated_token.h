#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A token simulated at the operating-system boundary: a fake
// /sys/class/scsi_generic and /dev/sgN (umockdev) whose SG_IO requests are
// answered by a model of the token. The process that uses the token's devices
// must run with umockdev's preload library (umockdev-wrapper). Only one
// simulated token may be running in a process at a time (umockdev points the
// whole process at its test bed through $UMOCKDEV_DIR).

// A failure count that never runs out.
inline constexpr int kEveryTime = 1000000;

// How an injected failure ends its request.
enum class FailureKind {
  checkCondition,    // CHECK CONDITION, driver_status DRIVER_SENSE, 18 bytes of sense data
                     // and the whole transfer as the residual; a failed write stores nothing
  transportTimeOut,  // GOOD status, host_status DID_TIME_OUT, nothing moved
  vanish,            // the token is unplugged: this request ends with GOOD status,
                     // host_status DID_ERROR and a residual of 0, then the node goes away
                     // and later requests on an open descriptor fail with ENODEV
};

// Faults the token can be told to show. Counts are "how many times"; -1 means never.
// Chunk k is the k-th image write after the enter-update code (from 0).
struct TokenFaults {
  int versionRequestFailures = 0;  // the version request fails this many times
  int failingRead = -1;  // response read r after a command on the channel (0: the header) ...
  int readFailures = 0;  // ... fails this many times
  bool badRecordLength = false;  // the response header announces 0 bytes
  bool shortReads = false;       // response reads deliver one byte fewer than asked
  int failingChunk = -1;         // chunk index k whose write fails ...
  int chunkFailures = 0;         // ... this many times (kEveryTime: always)
  int enterUpdateFailures = 0;   // the enter-update code fails this many times
  bool finishFails = false;
  int timeoutChunk = -1;      // chunk answered with GOOD status but host_status DID_TIME_OUT,
                              // every time it is written; its data is lost
  int vanishAfterChunk = -1;  // the token is unplugged after this chunk was written: the
                              // next request ends as a vanish failure does
  int shortChunk = -1;        // chunk that ends GOOD with half its data moved, every time
                              // it is written; only that half is stored
  // How the version request, response read, enter-update, chunk and finish
  // failures above end.
  FailureKind failureKind = FailureKind::checkCondition;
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

  // The token's sysfs attributes, byte for byte (sysfs pads vendor to 8 and
  // model to 16 characters with blanks and ends them with a line feed).
  std::string vendorAttribute = "KESTRIX \n";
  std::string modelAttribute = "KestrixHsmStick \n";
  bool modelAttributeMissing = false;  // the token's entry has no device/model file
  std::string nodeNamePrefix = "sg";   // entries and nodes are named prefix0, prefix1, ...

  // When not empty, the record the token answers with instead of its "SVER"
  // record built from version and type codes.
  std::vector<unsigned char> customRecord;
  // When 0 or more, the length the response header announces instead of the
  // record's own (badRecordLength still announces 0).
  std::int64_t announcedLength = -1;

  // Each image write is answered this much later, so that a run can be
  // interrupted in the middle of a download.
  int chunkHoldMilliseconds = 0;
  // When set, each request's line of the record is appended to this file as
  // the request is answered.
  std::string liveLogPath;
};

// What the token saw, in order.
struct TokenRecord {
  // One line per request, e.g. "enter-update", "chunk 0 @0", "finish",
  // "version-request", "read-response 4"; a request the token did not carry
  // out whole adds its outcome: "chunk 2 @64: failed", "chunk 3 @96: timed
  // out", "read-response 4: 3 delivered", "chunk 1 @32: 32768 delivered".
  // "vanished" marks the token's disconnection, ": vanished" a request that it
  // took with it.
  std::vector<std::string> commands;
  std::vector<std::vector<unsigned char>> commandBlocks;  // each request's CDB, as received
  std::vector<unsigned char> image;  // the bytes received since the last enter-update code,
                                     // at their block addresses
  bool finished = false;             // finish code received after the last block
};

struct SimulatedToken;

// Builds the fake devices and starts answering SG_IO; null on failure.
SimulatedToken* startSimulatedToken(const TokenConfig& config);
void stopSimulatedToken(SimulatedToken* token);
// index counts the tokens in the order the sysfs directory lists them; the
// first one is the token the updater is expected to take.
TokenRecord tokenRecord(const SimulatedToken* token, int index = 0);
// The node names of the tokens ("sg1", ...), in the order the directory lists them.
std::vector<std::string> tokenNodeNames(const SimulatedToken* token);
