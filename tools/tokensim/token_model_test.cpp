/*
 * Drives the token model through answerScsiRequest with hand-built requests and checks both the
 * SCSI answer to each request and what the token records. A request is a direction, a 10-byte
 * command block and a data buffer. A scenario pairs each request with the outcome the driver
 * should report and runs its steps in order against one fresh TokenModel, so the update flag, the
 * held response and the failure counters carry from step to step. Further tests check the layout
 * of the version response, how reads fill the caller's buffer, the image kept from the last update
 * and the raw command blocks kept.
 */
#include "tools/tokensim/token_model.h"

#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Writes are the default direction. data is sent to the token for writes and overwritten by it for
// reads.
struct Request {
  int direction = SG_DXFER_TO_DEV;
  std::vector<unsigned char> block;
  std::vector<unsigned char> data;
};

// The block is the code followed by nine zero bytes, with no data. The tests use 0xCA for the code
// the token records as enter-update and 0xCB for finish.
Request controlCode(unsigned char code) {
  return {SG_DXFER_TO_DEV, {code, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}};
}

// Layout: opcode, a zero byte, the address big-endian in bytes 2 to 5, a zero byte, the count
// big-endian in bytes 7 and 8, then a zero byte. Only the low 16 bits of count fit. For example,
// opcode 0x2A with address 32 and count 32 gives {0x2A,0,0,0,0,0x20,0,0,0x20,0}, which
// KeepsEveryCommandBlockAsReceived expects.
std::vector<unsigned char> readWriteBlock(unsigned char opcode, std::uint32_t address,
                                          std::uint32_t count) {
  return {opcode,
          0,
          static_cast<unsigned char>(address >> 24),
          static_cast<unsigned char>(address >> 16),
          static_cast<unsigned char>(address >> 8),
          static_cast<unsigned char>(address),
          0,
          static_cast<unsigned char>(count >> 8),
          static_cast<unsigned char>(count),
          0};
}

// 32 blocks at the block address, every byte the given value.
Request chunk(std::uint32_t address, unsigned char fill = 0x5A) {
  // 32 blocks of 2048 bytes make 65536 bytes, so a wholly failed chunk expects a residual of
  // 65536. Consecutive chunks therefore sit 32 block addresses apart: 0, 32, 64.
  return {SG_DXFER_TO_DEV, readWriteBlock(0x2A, address, 32),
          std::vector<unsigned char>(32 * kImageBlockSize, fill)};
}

// On the command channel the count field carries the byte count rather than a block count. A write
// whose count differs from its data length is refused.
Request channelWrite(std::vector<unsigned char> bytes) {
  // Taken as the data's size so the block and the data always agree; for example, one command byte
  // gives a count of 1.
  auto count = static_cast<std::uint32_t>(bytes.size());
  return {SG_DXFER_TO_DEV, readWriteBlock(0x2A, kCommandChannelAddress, count), bytes};
}

// The token records this one-byte channel command as version-request and afterwards answers
// channel reads from versionResponse.
Request versionRequest() { return channelWrite({0xFB}); }

// The buffer is prefilled with 0xEE so a test can see which bytes a read actually wrote. Opcode
// 0x28 is the read that pairs with the write opcode 0x2A.
Request responseRead(std::uint32_t count) {
  return {SG_DXFER_FROM_DEV, readWriteBlock(0x28, kCommandChannelAddress, count),
          std::vector<unsigned char>(count, 0xEE)};
}

// How one request ends, as the SCSI generic driver reports it.
// A CHECK CONDITION carries DRIVER_SENSE and 18 bytes of sense; the residual is
// the whole transfer whenever a request fails.
struct Outcome {
  std::uint8_t status = kStatusGood;
  // Compared with byte 2 of the answer's sense data, or with 0 when no more than two sense bytes
  // came back.
  std::uint8_t senseKey = 0;
  std::uint16_t hostStatus = 0;
  std::int32_t resid = 0;
  // Nonzero means the ioctl itself must fail with this errno and return -1.
  int ioctlErrno = 0;
};

const Outcome kGood{};
// CHECK CONDITION carries sense key 0x05 (ILLEGAL REQUEST) when the token rejects a request
// outright. mediumError uses 0x03 and hardwareError uses 0x04.
Outcome refused(std::int32_t resid = 0) { return {kStatusCheckCondition, 0x05, 0, resid, 0}; }
Outcome mediumError(std::int32_t resid) { return {kStatusCheckCondition, 0x03, 0, resid, 0}; }
Outcome hardwareError(std::int32_t resid = 0) { return {kStatusCheckCondition, 0x04, 0, resid, 0}; }
// A time-out keeps status GOOD and reports only a host status, so no sense data and no
// DRIVER_SENSE are expected.
Outcome timedOut(std::int32_t resid = 0) { return {kStatusGood, 0, kHostTimeOut, resid, 0}; }
// The first request after an unplug; later ones find no device.
Outcome unplugged(std::int32_t resid = 0) { return {kStatusGood, 0, kHostError, resid, 0}; }
// After the node is gone only the ioctl errno is set; every SCSI field stays zero.
const Outcome kNoDevice{kStatusGood, 0, 0, 0, ENODEV};

struct Step {
  Request request;
  Outcome outcome;
};

// commands lists one entry per request in order. A request that did not end plainly gets a suffix:
// ": refused", ": failed", ": timed out", ": vanished" or ": N delivered".
struct Scenario {
  const char* name;
  TokenFaults faults;
  std::vector<Step> steps;
  std::vector<std::string> commands;  // the token's record afterwards
};

// Takes the request by non-const reference so a read fills request.data in place, where the buffer
// tests inspect it.
ScsiAnswer send(TokenModel& token, Request& request) {
  return answerScsiRequest(token, request.direction, request.block, request.data);
}

// Each scenario starts from a default TokenConfig with only its faults set, so counters and update
// state never leak from one scenario to the next.
TEST(TokenModel, AnswersRequestsInTurn) {
  const Request enter = controlCode(0xCA);
  const Request finish = controlCode(0xCB);
  // Worked boundary: chunk(992) covers blocks 992 to 1023 and ends at 1024 × 2048 bytes = 2 MiB,
  // so chunk(1024) lies wholly past the flash and is refused. Chunk indices in the record count
  // the image writes since the last enter-update. That is why the rewritten chunk 1 is still named
  // chunk 1 after a second enter-update. A half-delivered chunk shows as resid 32768, half of
  // 65536.
  const Scenario scenarios[] = {
      {"a whole download", {},
       {{enter, kGood}, {chunk(0), kGood}, {chunk(32), kGood}, {finish, kGood}},
       {"enter-update", "chunk 0 @0", "chunk 1 @32", "finish"}},
      {"image blocks before the enter-update code", {},
       {{chunk(0), refused(65536)}, {finish, refused()}},
       {"chunk 0 @0: refused", "finish: refused"}},
      {"image blocks after the finish code", {},
       {{enter, kGood}, {finish, kGood}, {chunk(0), refused(65536)}},
       {"enter-update", "finish", "chunk 0 @0: refused"}},
      {"a control code with data", {},
       {{{SG_DXFER_TO_DEV, controlCode(0xCA).block, {1}}, refused(1)}},
       {"enter-update: refused"}},
      {"data length not the block count's", {},
       {{enter, kGood},
        {{SG_DXFER_TO_DEV, readWriteBlock(0x2A, 0, 32), std::vector<unsigned char>(2048)},
         refused(2048)}},
       {"enter-update", "chunk 0 @0: refused"}},
      {"blocks beyond the 2 MiB flash", {},
       {{enter, kGood}, {chunk(992), kGood}, {chunk(1024), refused(65536)}},
       {"enter-update", "chunk 0 @992", "chunk 1 @1024: refused"}},
      {"the enter-update code failing", {.enterUpdateFailures = kEveryTime},
       {{enter, hardwareError()}, {chunk(0), refused(65536)}},
       {"enter-update: failed", "chunk 0 @0: refused"}},
      {"the enter-update code failing once", {.enterUpdateFailures = 1},
       {{enter, hardwareError()}, {enter, kGood}, {chunk(0), kGood}},
       {"enter-update: failed", "enter-update", "chunk 0 @0"}},
      {"the finish code failing as a time-out",
       {.finishFails = true, .failureKind = FailureKind::transportTimeOut},
       {{enter, kGood}, {finish, timedOut()}},
       {"enter-update", "finish: timed out"}},
      {"the finish code failing", {.finishFails = true},
       {{enter, kGood}, {chunk(0), kGood}, {finish, hardwareError()}},
       {"enter-update", "chunk 0 @0", "finish: failed"}},
      {"chunk 1 failing once, then written again", {.failingChunk = 1, .chunkFailures = 1},
       {{enter, kGood}, {chunk(0), kGood}, {chunk(32), mediumError(65536)},
        {enter, kGood}, {chunk(0), kGood}, {chunk(32), kGood}},
       {"enter-update", "chunk 0 @0", "chunk 1 @32: failed", "enter-update", "chunk 0 @0",
        "chunk 1 @32"}},
      {"a transport time-out at chunk 1", {.timeoutChunk = 1},
       {{enter, kGood}, {chunk(0), kGood}, {chunk(32), timedOut(65536)}, {chunk(64), kGood}},
       {"enter-update", "chunk 0 @0", "chunk 1 @32: timed out", "chunk 2 @64"}},
      {"chunk 1 moving half its data, every time", {.shortChunk = 1},
       {{enter, kGood}, {chunk(0), kGood}, {chunk(32), {.resid = 32768}},
        {enter, kGood}, {chunk(0), kGood}, {chunk(32), {.resid = 32768}}},
       {"enter-update", "chunk 0 @0", "chunk 1 @32: 32768 delivered", "enter-update",
        "chunk 0 @0", "chunk 1 @32: 32768 delivered"}},
      {"the token vanishing after chunk 0", {.vanishAfterChunk = 0},
       {{enter, kGood}, {chunk(0), kGood}, {chunk(32), unplugged()}, {finish, kNoDevice}},
       {"enter-update", "chunk 0 @0", "vanished"}},
      {"the version request", {},
       {{versionRequest(), kGood}, {responseRead(4), kGood}, {responseRead(16), kGood}},
       {"version-request", "read-response 4", "read-response 16"}},
      {"the version request failing twice", {.versionRequestFailures = 2},
       {{versionRequest(), hardwareError(1)}, {versionRequest(), hardwareError(1)},
        {versionRequest(), kGood}},
       {"version-request: failed", "version-request: failed", "version-request"}},
      {"the header read failing once", {.failingRead = 0, .readFailures = 1},
       {{versionRequest(), kGood}, {responseRead(4), hardwareError(4)},
        {versionRequest(), kGood}, {responseRead(4), kGood}, {responseRead(16), kGood}},
       {"version-request", "read-response 4: failed", "version-request", "read-response 4",
        "read-response 16"}},
      {"the second read failing every time", {.failingRead = 1, .readFailures = kEveryTime},
       {{versionRequest(), kGood}, {responseRead(4), kGood}, {responseRead(16), hardwareError(16)},
        {versionRequest(), kGood}, {responseRead(4), kGood}, {responseRead(16), hardwareError(16)}},
       {"version-request", "read-response 4", "read-response 16: failed", "version-request",
        "read-response 4", "read-response 16: failed"}},
      {"a read failing as a time-out, then read again",
       {.failingRead = 0, .readFailures = 1, .failureKind = FailureKind::transportTimeOut},
       {{versionRequest(), kGood}, {responseRead(4), timedOut(4)}, {responseRead(4), kGood}},
       {"version-request", "read-response 4: timed out", "read-response 4"}},
      {"the version request failing as a time-out",
       {.versionRequestFailures = 1, .failureKind = FailureKind::transportTimeOut},
       {{versionRequest(), timedOut(1)}, {responseRead(4), refused(4)}},
       {"version-request: timed out", "read-response 4: refused"}},
      {"a failing chunk taking the token with it",
       {.failingChunk = 1, .chunkFailures = 1, .failureKind = FailureKind::vanish},
       {{controlCode(0xCA), kGood}, {chunk(0), kGood}, {chunk(32), unplugged()},
        {controlCode(0xCA), kNoDevice}},
       {"enter-update", "chunk 0 @0", "chunk 1 @32: vanished"}},
      {"a read longer than the response", {},
       {{versionRequest(), kGood}, {responseRead(3076), {.resid = 3060}}},
       {"version-request", "read-response 3076: 16 delivered"}},
      {"short reads", {.shortReads = true},
       {{versionRequest(), kGood}, {responseRead(4), {.resid = 1}},
        {responseRead(1), {.resid = 1}}},
       {"version-request", "read-response 4: 3 delivered", "read-response 1: 0 delivered"}},
      {"a read before any command", {},
       {{responseRead(4), refused(4)}},
       {"read-response 4: refused"}},
      {"another command on the channel drops the response", {},
       {{versionRequest(), kGood},
        {channelWrite({0xFA}), refused(1)},
        {responseRead(4), refused(4)}},
       {"version-request", "channel-command FA: refused", "read-response 4: refused"}},
      {"a channel write whose byte count is not its data length", {},
       {{{SG_DXFER_TO_DEV, readWriteBlock(0x2A, kCommandChannelAddress, 2), {0xFB}}, refused(1)}},
       {"channel-command: refused"}},
      {"a channel read sent as a write", {},
       {{versionRequest(), kGood},
        {{SG_DXFER_TO_DEV, readWriteBlock(0x28, kCommandChannelAddress, 4), {0, 0, 0, 0}},
         refused(4)}},
       {"version-request", "read-response 4: refused"}},
      {"reading image blocks back", {},
       {{{SG_DXFER_FROM_DEV, readWriteBlock(0x28, 0, 1), std::vector<unsigned char>(2048)},
         refused(2048)}},
       {"read 0: refused"}},
      {"an unknown command", {},
       {{{SG_DXFER_FROM_DEV, {0x12, 0, 0, 0, 36, 0}, std::vector<unsigned char>(36)}, refused(36)}},
       {"unknown 12: refused"}},
  };
  // SCOPED_TRACE labels every failed expectation with the scenario name, and below with the step
  // index, because all scenarios run in this one test.
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    TokenConfig config;
    config.faults = scenario.faults;
    TokenModel token = makeTokenModel(config);
    int stepIndex = 0;
    // Each step is copied so that send may write into its data without touching the scenario
    // table.
    for (Step step : scenario.steps) {
      SCOPED_TRACE("step " + std::to_string(stepIndex++));
      ScsiAnswer answer = send(token, step.request);
      // The ioctl is expected to return 0 unless an errno is expected, and -1 then.
      EXPECT_EQ(answer.ioctlResult, step.outcome.ioctlErrno == 0 ? 0 : -1);
      EXPECT_EQ(answer.ioctlErrno, step.outcome.ioctlErrno);
      EXPECT_EQ(answer.status, step.outcome.status);
      EXPECT_EQ(answer.hostStatus, step.outcome.hostStatus);
      bool checkCondition = step.outcome.status == kStatusCheckCondition;
      // DRIVER_SENSE and 18 bytes of fixed-format sense are expected exactly when the status is
      // CHECK CONDITION.
      EXPECT_EQ(answer.driverStatus, checkCondition ? kDriverSense : 0);
      EXPECT_EQ(answer.resid, step.outcome.resid);
      EXPECT_EQ(answer.sense.size(), checkCondition ? kSenseLength : 0);
      // Byte 2 of fixed-format sense holds the sense key in its low four bits. Because the whole
      // byte is compared, its upper bits must be zero.
      std::uint8_t senseKey = answer.sense.size() > 2 ? answer.sense[2] : 0;
      EXPECT_EQ(senseKey, step.outcome.senseKey);
    }
    // Checked after all the steps, so the record reflects the whole sequence, including refused
    // requests.
    EXPECT_EQ(token.record.commands, scenario.commands);
  }
}

// Copies the characters of text as raw bytes, with no terminator.
std::vector<unsigned char> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Expected layout: a 4-byte little-endian length, then the record. The default record is 12 bytes:
// the tag SVER, the version 0x12345678 little-endian and four type bytes. Without type reporting
// those four bytes are 0xFF. badRecordLength zeroes only the length field. announcedLength
// replaces the length field alone, so 3073 = 0x0C01 appears as 0x01,0x0C while only the 4 custom
// bytes follow.
TEST(TokenModel, VersionResponseIsLengthThenRecord) {
  struct Case {
    const char* name;
    TokenConfig config;
    std::vector<unsigned char> response;
  };
  TokenConfig noTypes;
  noTypes.reportsTypes = false;
  TokenConfig badLength;
  badLength.faults.badRecordLength = true;
  TokenConfig tagOnly;
  tagOnly.customRecord = bytes("SVER");
  TokenConfig overlong;
  overlong.customRecord = bytes("SVER");
  overlong.announcedLength = 3073;
  // Setting the first two type characters changes only the first two type bytes; C and D stay.
  TokenConfig otherVersion;
  otherVersion.version = 0xA1B2C3D4;
  otherVersion.firstType[0] = 'T';
  otherVersion.firstType[1] = 'F';
  const Case cases[] = {
      {"version and type codes", {},
       {12, 0, 0, 0, 'S', 'V', 'E', 'R', 0x78, 0x56, 0x34, 0x12, 'A', 'B', 'C', 'D'}},
      {"another version", otherVersion,
       {12, 0, 0, 0, 'S', 'V', 'E', 'R', 0xD4, 0xC3, 0xB2, 0xA1, 'T', 'F', 'C', 'D'}},
      {"no type codes", noTypes,
       {12, 0, 0, 0, 'S', 'V', 'E', 'R', 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"a bad record length", badLength,
       {0, 0, 0, 0, 'S', 'V', 'E', 'R', 0x78, 0x56, 0x34, 0x12, 'A', 'B', 'C', 'D'}},
      {"a custom record", tagOnly, {4, 0, 0, 0, 'S', 'V', 'E', 'R'}},
      {"an announced length of 3073", overlong, {0x01, 0x0C, 0, 0, 'S', 'V', 'E', 'R'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(versionResponse(c.config), c.response);
  }
}

// A channel read does not advance through the response. The 4-byte read and the 16-byte read both
// start at byte 0, so the second read returns the whole response.
TEST(TokenModel, EveryResponseReadBeginsAtTheFirstByte) {
  TokenModel token = makeTokenModel({});
  Request request = versionRequest();
  send(token, request);
  Request header = responseRead(4);
  Request whole = responseRead(16);
  send(token, header);
  send(token, whole);
  EXPECT_EQ(header.data, (std::vector<unsigned char>{12, 0, 0, 0}));
  EXPECT_EQ(whole.data, versionResponse({}));
}

// With shortReads a 4-byte read delivers 3 bytes (resid 1), and the fourth byte keeps its 0xEE
// fill.
TEST(TokenModel, ShortReadLeavesTheRestOfTheBufferAlone) {
  TokenConfig config;
  config.faults.shortReads = true;
  TokenModel token = makeTokenModel(config);
  Request request = versionRequest();
  send(token, request);
  Request header = responseRead(4);
  send(token, header);
  EXPECT_EQ(header.data, (std::vector<unsigned char>{12, 0, 0, 0xEE}));
}

// A timed-out read reports the full count as its residual and leaves every byte of the buffer as
// it was.
TEST(TokenModel, TimedOutReadDeliversNothingAndSaysSo) {
  TokenConfig config;
  config.faults.failingRead = 0;
  config.faults.readFailures = 1;
  config.faults.failureKind = FailureKind::transportTimeOut;
  TokenModel token = makeTokenModel(config);
  Request request = versionRequest();
  send(token, request);
  Request header = responseRead(4);
  ScsiAnswer answer = send(token, header);
  EXPECT_EQ(answer.resid, 4);
  EXPECT_EQ(header.data, (std::vector<unsigned char>{0xEE, 0xEE, 0xEE, 0xEE}));
}

// Builds the expected image pieces: length bytes, each equal to value.
std::vector<unsigned char> filled(std::size_t length, unsigned char value) {
  return std::vector<unsigned char>(length, value);
}

// Per these cases, record.image holds what was written since the last enter-update. Each chunk
// sits at its block address × 2048 bytes, and the image reaches only as far as the highest byte
// written. A gap left by a chunk that timed out reads 0xFF. finished is set only by a successful
// finish, and an enter-update with nothing written leaves an empty image.
TEST(TokenModel, RecordsTheImageOfTheLastUpdate) {
  struct Case {
    const char* name;
    TokenFaults faults;
    std::vector<Request> requests;
    std::vector<unsigned char> image;
    bool finished;
  };
  // first is taken by value so it can be appended to and returned without copying the caller's
  // vector.
  auto concat = [](std::vector<unsigned char> first, const std::vector<unsigned char>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  const Request enter = controlCode(0xCA);
  const Request finish = controlCode(0xCB);
  const Case cases[] = {
      {"two chunks at their block addresses", {},
       {enter, chunk(0, 0x11), chunk(32, 0x22), finish},
       concat(filled(65536, 0x11), filled(65536, 0x22)), true},
      {"chunks out of order", {},
       {enter, chunk(32, 0x22), chunk(0, 0x11)},
       concat(filled(65536, 0x11), filled(65536, 0x22)), false},
      {"a second update starts afresh", {},
       {enter, chunk(0, 0x11), chunk(32, 0x22), enter, chunk(0, 0x33)},
       filled(65536, 0x33), false},
      {"a timed-out chunk never arrives", {.timeoutChunk = 1},
       {enter, chunk(0, 0x11), chunk(32, 0x22), chunk(64, 0x33), finish},
       concat(concat(filled(65536, 0x11), filled(65536, 0xFF)), filled(65536, 0x33)), true},
      {"a chunk failing as a time-out is not kept",
       {.failingChunk = 1, .chunkFailures = 1, .failureKind = FailureKind::transportTimeOut},
       {enter, chunk(0, 0x11), chunk(32, 0x22)},
       filled(65536, 0x11), false},
      {"a chunk moving half its data keeps only that half", {.shortChunk = 1},
       {enter, chunk(0, 0x11), chunk(32, 0x22)},
       concat(filled(65536, 0x11), filled(32768, 0x22)), false},
      {"a failed chunk is not kept", {.failingChunk = 1, .chunkFailures = 5},
       {enter, chunk(0, 0x11), chunk(32, 0x22)},
       filled(65536, 0x11), false},
      {"an empty update", {}, {enter, finish}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenConfig config;
    config.faults = c.faults;
    TokenModel token = makeTokenModel(config);
    // Each request is copied into a mutable Request because send takes it by non-const reference.
    for (Request request : c.requests) send(token, request);
    EXPECT_EQ(token.record.image, c.image);
    EXPECT_EQ(token.record.finished, c.finished);
  }
}

// Every command block is kept byte for byte in arrival order, even for a chunk sent without an
// enter-update. The third block shows 0xFFFF0000 in bytes 2 to 5 and a byte count of 1.
TEST(TokenModel, KeepsEveryCommandBlockAsReceived) {
  TokenModel token = makeTokenModel({});
  std::vector<Request> requests = {controlCode(0xCA), chunk(32), versionRequest()};
  for (Request& request : requests) send(token, request);
  ASSERT_EQ(token.record.commandBlocks.size(), 3u);
  EXPECT_EQ(token.record.commandBlocks[0],
            (std::vector<unsigned char>{0xCA, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(token.record.commandBlocks[1],
            (std::vector<unsigned char>{0x2A, 0, 0, 0, 0, 0x20, 0, 0, 0x20, 0}));
  EXPECT_EQ(token.record.commandBlocks[2],
            (std::vector<unsigned char>{0x2A, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0x01, 0}));
}

}  // namespace
