/*
 * Tests the Bulk-Only wrapper parser and the status encoder, then the emulated token from the
 * host's side. The token tests cover three areas: the kernel's attach commands are answered
 * without reaching the model; token commands land in the model's record; and the model's faults
 * become failed statuses, withheld statuses or unplugs. Each case builds raw 31-byte CBWs and
 * 10-byte READ/WRITE blocks with the helpers below and sends them through answerCommand. Most
 * cases start from a fresh token, so no sense or record carries over between them.
 */
#include "tests/vm/emulated_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Lays out a CBW: the "USBC" signature, then tag and data length little-endian, the flags byte,
// LUN 0, the block's length and the block itself. For a 10-byte block that is 4 + 8 + 3 + 10 = 25
// bytes.
Bytes wrapperBytes(std::uint32_t tag, std::uint32_t length, std::uint8_t flags,
                   const Bytes& block) {
  Bytes bytes = {'U', 'S', 'B', 'C'};
  for (std::uint32_t value : {tag, length}) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  bytes.push_back(flags);
  bytes.push_back(0);
  bytes.push_back(static_cast<std::uint8_t>(block.size()));
  bytes.insert(bytes.end(), block.begin(), block.end());
  // Pads the 16-byte command-block area with zeros, so the 25 bytes of a 10-byte block become 31.
  // A block longer than 16 bytes would be cut off here.
  bytes.resize(31, 0);
  return bytes;
}

TEST(BulkOnly, ParsesWellFormedCommandWrappersOnly) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool valid;
  };
  // Flag 0x80 marks data to the host; the block is a READ(10) whose transfer length (bytes 7 and
  // 8) reads 4.
  Bytes good = wrapperBytes(0x11223344, 65536, 0x80, {0x28, 0, 0xFF, 0xFF, 0, 0, 0, 0, 4, 0});
  Bytes badSignature = good;
  // Index 3 is the last letter of the signature, so this gives "USBS", the CSW signature, which
  // the parser must refuse.
  badSignature[3] = 'S';
  Bytes noBlock = wrapperBytes(1, 0, 0, {});
  Bytes blockTooLong = good;
  // Index 14 is the block-length byte: 4 signature, 4 tag, 4 length, 1 flags and 1 LUN bytes come
  // before it. 17 exceeds the 16-byte area.
  blockTooLong[14] = 17;
  Bytes longer = good;
  longer.push_back(0);
  const Case cases[] = {
      {"a well-formed CBW", good, true},
      {"a CSW signature", badSignature, false},
      {"a command block of 0 bytes", noBlock, false},
      {"a command block of 17 bytes", blockTooLong, false},
      {"one byte short", Bytes(good.begin(), good.end() - 1), false},
      {"one byte long", longer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandWrapper wrapper;
    // A fresh wrapper is used per case, so a case is judged only on the parser's verdict.
    EXPECT_EQ(parseCommandWrapper(c.bytes, &wrapper), c.valid);
  }
  CommandWrapper wrapper;
  ASSERT_TRUE(parseCommandWrapper(good, &wrapper));
  EXPECT_EQ(wrapper.tag, 0x11223344u);
  EXPECT_EQ(wrapper.dataLength, 65536u);
  EXPECT_TRUE(wrapper.toHost);
  // commandBlock() must yield only the declared 10 bytes, not the zero padding that fills the
  // 16-byte area.
  EXPECT_EQ(Bytes(wrapper.commandBlock().begin(), wrapper.commandBlock().end()),
            (Bytes{0x28, 0, 0xFF, 0xFF, 0, 0, 0, 0, 4, 0}));
}

TEST(BulkOnly, StatusWrapperIsSignatureTagResidueStatus) {
  auto status = statusWrapper(0x01020304, 65536, kCommandFailed);
  // Tag 0x01020304 becomes 4,3,2,1 and residue 65536 (0x00010000) becomes 0,0,1,0, both
  // little-endian. The last byte is the failed status.
  EXPECT_EQ(Bytes(status.begin(), status.end()),
            (Bytes{'U', 'S', 'B', 'S', 4, 3, 2, 1, 0, 0, 1, 0, 1}));
}

// Builds wrappers through the real parser with tag 7. A parse failure is reported by EXPECT_TRUE,
// but the wrapper is still returned so the test goes on.
CommandWrapper command(std::uint32_t length, bool toHost, const Bytes& block) {
  CommandWrapper wrapper;
  EXPECT_TRUE(parseCommandWrapper(wrapperBytes(7, length, toHost ? 0x80 : 0, block), &wrapper));
  return wrapper;
}

// Address and count go big-endian into bytes 2–5 and 7–8. For example, address 1023 gives
// 0,0,0x03,0xFF.
Bytes readWrite(std::uint8_t opcode, std::uint32_t address, std::uint16_t count) {
  return {opcode,
          0,
          static_cast<std::uint8_t>(address >> 24),
          static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address),
          0,
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count),
          0};
}

// REQUEST SENSE(6) with an allocation length of 18 bytes, the size every sense check below
// expects.
const Bytes kRequestSense = {0x03, 0, 0, 0, 18, 0};

// Byte 2 of the returned sense carries the sense key. The tests compare the whole byte, so other
// bits there must stay clear.
Bytes senseAfter(EmulatedToken& token) {
  return answerCommand(token, command(18, true, kRequestSense), {}).data;
}

// What the kernel asks when the device attaches, answered by the device and
// never seen by the token model.
TEST(EmulatedToken, AnswersTheKernelsOwnCommandsItself) {
  struct Case {
    const char* name;
    CommandWrapper command;
    Bytes data;
    std::uint32_t residue;
    std::uint8_t status;
    std::uint8_t senseKey;  // of a REQUEST SENSE right after
  };
  // Expected INQUIRY data: 36 bytes with the identity from byte 8. Byte 4 is 31, the 36 bytes less
  // the 5 before the identity.
  Bytes inquiry(36, 0);
  const std::string identity = "KESTRIX KestrixHsmStick 0001";
  std::copy(identity.begin(), identity.end(), inquiry.begin() + 8);
  inquiry[1] = 0x80;
  inquiry[2] = 0x02;
  inquiry[3] = 0x02;
  inquiry[4] = 31;
  // READ CAPACITY(10). Its expected reply is the last block, 1023 (0x03FF), and the block size,
  // 2048 (0x0800): 1024 × 2048 bytes is the 2 MiB medium.
  const Bytes readCapacity = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // clang-format off
  const Case cases[] = {
      // name                                        command                                          data                        residue status          sense key
      {"TEST UNIT READY",                            command(0, false, {0, 0, 0, 0, 0, 0}),           {},                             0, kCommandPassed, 0},
      {"INQUIRY",                                    command(36, true, {0x12, 0, 0, 0, 36, 0}),       inquiry,                        0, kCommandPassed, 0},
      {"INQUIRY cut to the host's length",           command(8, true, {0x12, 0, 0, 0, 8, 0}),         Bytes(inquiry.begin(), inquiry.begin() + 8), 0, kCommandPassed, 0},
      {"INQUIRY for vital product data",             command(36, true, {0x12, 1, 0x80, 0, 36, 0}),    {},                            36, kCommandFailed, 0x05},
      {"READ CAPACITY: 1024 blocks of 2048 bytes",   command(8, true, readCapacity),                  {0, 0, 0x03, 0xFF, 0, 0, 0x08, 0}, 0, kCommandPassed, 0},
      {"MODE SENSE(6): a header, not write-protected", command(192, true, {0x1A, 0, 0x3F, 0, 192, 0}), {3, 0, 0, 0},                 188, kCommandPassed, 0},
      {"the partition scan reads blank blocks",      command(4096, true, readWrite(0x28, 0, 2)),      Bytes(4096, 0),                 0, kCommandPassed, 0},
      {"the last block of the medium",               command(2048, true, readWrite(0x28, 1023, 1)),   Bytes(2048, 0),                 0, kCommandPassed, 0},
      {"a read beyond the medium",                   command(2048, true, readWrite(0x28, 1024, 1)),   {},                          2048, kCommandFailed, 0x05},
      {"PREVENT ALLOW MEDIUM REMOVAL",               command(0, false, {0x1E, 0, 0, 0, 1, 0}),        {},                             0, kCommandPassed, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new token per case keeps a failed case's sense from showing up in the next case's REQUEST
    // SENSE.
    EmulatedToken token = makeEmulatedToken({});
    DeviceReply reply = answerCommand(token, c.command, {});
    EXPECT_EQ(reply.kind, ReplyKind::status);
    EXPECT_EQ(reply.data, c.data);
    EXPECT_EQ(reply.residue, c.residue);
    EXPECT_EQ(reply.status, c.status);
    // Sense is checked even after passing commands: it must then be empty, with key 0. After MODE
    // SENSE, residue 188 is the 192 asked minus the 4-byte header.
    Bytes sense = senseAfter(token);
    ASSERT_EQ(sense.size(), 18u);
    EXPECT_EQ(sense[2], c.senseKey);
    // The kernel's commands, refused ones included, must leave the model's record empty.
    EXPECT_TRUE(token.model.record.commands.empty());
  }
}

// Drives a whole exchange through the model: a one-byte write at 0xFFFF0000, two reads of the
// reply there, the 0xCA code, then a chunk.
TEST(EmulatedToken, HandsTokenCommandsToTheModel) {
  EmulatedToken token = makeEmulatedToken({});
  const Bytes request = {0xFB};
  DeviceReply written =
      answerCommand(token, command(1, false, readWrite(0x2A, 0xFFFF0000, 1)), request);
  EXPECT_EQ(written.status, kCommandPassed);
  DeviceReply header = answerCommand(token, command(4, true, readWrite(0x28, 0xFFFF0000, 4)), {});
  // The first 4-byte read returns what looks like a length header. The full read then delivers the
  // 16-byte version response, leaving residue 3076 − 16 = 3060.
  EXPECT_EQ(header.data, (Bytes{12, 0, 0, 0}));
  DeviceReply whole =
      answerCommand(token, command(3076, true, readWrite(0x28, 0xFFFF0000, 3076)), {});
  EXPECT_EQ(whole.data, versionResponse({}));
  EXPECT_EQ(whole.residue, 3076u - 16u);
  DeviceReply enter =
      answerCommand(token, command(0, false, {0xCA, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {});
  EXPECT_EQ(enter.status, kCommandPassed);
  // 32 blocks of 2048 bytes make the 65536 bytes sent. It follows the 0xCA code, as every chunk in
  // these tests does, and is recorded as "chunk 0 @0".
  DeviceReply chunk =
      answerCommand(token, command(65536, false, readWrite(0x2A, 0, 32)), Bytes(65536, 0x5A));
  EXPECT_EQ(chunk.status, kCommandPassed);
  EXPECT_EQ(
      token.model.record.commands,
      (std::vector<std::string>{"version-request", "read-response 4",
                                "read-response 3076: 16 delivered", "enter-update", "chunk 0 @0"}));
  // The image holds exactly the chunk's bytes.
  EXPECT_EQ(token.model.record.image, Bytes(65536, 0x5A));
}

// How the token's faults reach the host: a failed command's sense comes back
// through the kernel's REQUEST SENSE once; a time-out is a status never sent;
// an unplug follows the status of the chunk it comes after.
TEST(EmulatedToken, TurnsTheModelsFaultsIntoTheTransportsOwn) {
  // Each case writes chunk 0 after the 0xCA code with one fault set. Then it checks the reply
  // kind, the status, the residue, the unplugged flag and the sense.
  struct Case {
    const char* name;
    TokenFaults faults;
    ReplyKind kind;
    std::uint8_t status;
    std::uint32_t residue;
    std::uint8_t senseKey;
    bool unplugged;
  };
  // clang-format off
  const Case cases[] = {
      // name                       faults                                         reply                status          residue sense key unplugged
      {"a refused chunk",           {.failingChunk = 0, .chunkFailures = 1},       ReplyKind::status,   kCommandFailed, 65536,  0x03,     false},
      {"a chunk that times out",    {.timeoutChunk = 0},                           ReplyKind::withhold, kCommandPassed, 0,      0,        false},
      {"unplugged after the chunk", {.vanishAfterChunk = 0},                       ReplyKind::status,   kCommandPassed, 0,      0,        true},
      {"unplugged by the chunk",    {.failingChunk = 0, .chunkFailures = 1,
                                     .failureKind = FailureKind::vanish},          ReplyKind::unplug,   kCommandPassed, 0,      0,        true},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A refused chunk reports the full 65536 as residue and sense key 0x03. A withheld reply
    // leaves the status at its default.
    SCOPED_TRACE(c.name);
    TokenConfig config;
    config.faults = c.faults;
    EmulatedToken token = makeEmulatedToken(config);
    answerCommand(token, command(0, false, {0xCA, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {});
    DeviceReply reply =
        answerCommand(token, command(65536, false, readWrite(0x2A, 0, 32)), Bytes(65536, 1));
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.residue, c.residue);
    EXPECT_EQ(token.model.unplugged, c.unplugged);
    EXPECT_EQ(senseAfter(token)[2], c.senseKey);
    // The second REQUEST SENSE must find the sense already cleared by the first.
    EXPECT_EQ(senseAfter(token)[2], 0) << "the sense is reported once";
  }
}

// The device must know before the data phase, to leave the data with the host.
TEST(EmulatedToken, ForeseesATimeOutWithoutTouchingTheToken) {
  TokenConfig config;
  // Chunk 0 is answered normally; only chunk 1 times out.
  config.faults.timeoutChunk = 1;
  EmulatedToken token = makeEmulatedToken(config);
  answerCommand(token, command(0, false, {0xCA, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {});
  const CommandWrapper chunk = command(65536, false, readWrite(0x2A, 0, 32));
  // Before chunk 0 is written, the same wrapper does not time out. Afterwards it does, so timesOut
  // goes by the model's chunk count, not the wrapper's address.
  EXPECT_FALSE(timesOut(token, chunk));
  answerCommand(token, chunk, Bytes(65536, 1));
  EXPECT_TRUE(timesOut(token, chunk));
  EXPECT_TRUE(timesOut(token, chunk)) << "asking changed the token";
  // Neither timesOut call left a line in the record; only the two commands actually answered
  // appear.
  EXPECT_EQ(token.model.record.commands, (std::vector<std::string>{"enter-update", "chunk 0 @0"}));
}

}  // namespace
