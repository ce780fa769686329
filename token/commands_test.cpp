/*
 * Checks the command builders against a simulated SCSI generic node. Each block case opens
 * /dev/sg0 on a fresh test bed, makes one call, and compares the single recorded request's
 * ten-byte command block, data direction and transfer length with the expected values. The later
 * tests check four more things: the caller's bytes reach the node unchanged, channel reads report
 * the bytes that moved, image writes fail on any residual, and counts too large for the channel's
 * 16-bit length field are refused before any request is made.
 */
#include "token/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "token/discovery.h"
#include "token/sg_testbed.h"

namespace {

using Bytes = std::vector<unsigned char>;

// 65536 bytes is 32 blocks of 2048, the exact transfer length of a 32-block image write.
const Bytes kChunk(65536, 0x5A);
// With 258 blocks the count is 0x0102, so both bytes of the 16-bit count field are non-zero and
// their order shows in the command block.
const Bytes k258Blocks(258 * 2048, 0x5A);
// The one-byte data of a version request sent over the channel. Inside this namespace it hides the
// header's integer constant of the same name.
const Bytes kVersionRequest = {0xFB};

struct BlockCase {
  const char* name;
  std::function<bool(int fd)> send;
  Bytes commandBlock;
  int direction;
  // Expected dxfer_len: 0 for control codes, which carry no data, and otherwise the byte count the
  // call was given.
  std::uint32_t dataLength;
};

TEST(TokenCommands, BuildTheCommandBlocksByteForByte) {
  // Worked examples: block 32 is 0x20 in the last address byte and a count of 32 is 0x20 in byte
  // 8. The channel cases carry 0xFF in bytes 2 and 3 for the 0xFFFF0000 address and a byte count
  // in bytes 7 and 8.
  const BlockCase cases[] = {
      {"enter-update code", [](int fd) { return sendControlCode(fd, kEnterUpdateCode); },
       {0xCA, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_TO_DEV, 0},
      {"finish code", [](int fd) { return sendControlCode(fd, kFinishCode); },
       {0xCB, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_TO_DEV, 0},
      {"32 image blocks at block 32",
       [](int fd) { return writeImageBlocks(fd, kChunk.data(), 32, 32); },
       {0x2A, 0, 0x00, 0x00, 0x00, 0x20, 0, 0x00, 0x20, 0}, SG_DXFER_TO_DEV, 65536},
      {"address and count most significant byte first",
       [](int fd) { return writeImageBlocks(fd, k258Blocks.data(), 258, 0x0A0B0C0D); },
       {0x2A, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0x01, 0x02, 0}, SG_DXFER_TO_DEV, 258 * 2048},
      {"version request",
       [](int fd) {
         std::uint32_t count = 1;
         return writeTokenCommand(fd, kVersionRequest.data(), &count);
       },
       {0x2A, 0, 0xFF, 0xFF, 0, 0, 0, 0x00, 0x01, 0}, SG_DXFER_TO_DEV, 1},
      {"response header read",
       [](int fd) {
         unsigned char header[4];
         std::uint32_t count = 4;
         return readTokenResponse(fd, header, &count);
       },
       {0x28, 0, 0xFF, 0xFF, 0, 0, 0, 0x00, 0x04, 0}, SG_DXFER_FROM_DEV, 4},
      {"largest response read",
       [](int fd) {
         // 3076 is 0x0C04, which gives 0x0C and 0x04 in bytes 7 and 8.
         unsigned char response[3076];
         std::uint32_t count = 3076;
         return readTokenResponse(fd, response, &count);
       },
       {0x28, 0, 0xFF, 0xFF, 0, 0, 0, 0x0C, 0x04, 0}, SG_DXFER_FROM_DEV, 3076},
  };
  // A new test bed for each case keeps the request list down to that case's single command.
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    SgTestbed bed({{"sg0"}});
    bed.answerSgIo("sg0", {});
    const FileDescriptor node(open("/dev/sg0", O_RDWR));
    // An ASSERT failure returns from the whole test, so the remaining cases are not run.
    ASSERT_TRUE(c.send(node.fd));

    const std::vector<SgRequest> requests = bed.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(c.commandBlock, requests[0].command);
    EXPECT_EQ(c.direction, requests[0].header.dxfer_direction);
    EXPECT_EQ(c.dataLength, requests[0].header.dxfer_len);
  }
}

TEST(TokenCommands, SendTheCallersDataUnchanged) {
  SgTestbed bed({{"sg0"}});
  bed.answerSgIo("sg0", {});
  const FileDescriptor node(open("/dev/sg0", O_RDWR));
  Bytes chunk(65536);
  // Every byte takes a value that depends on its position, so a shifted or reordered transfer
  // would not compare equal.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>(i * 7);
  std::uint32_t count = 1;
  ASSERT_TRUE(writeImageBlocks(node.fd, chunk.data(), 32, 0));
  ASSERT_TRUE(writeTokenCommand(node.fd, kVersionRequest.data(), &count));

  const std::vector<SgRequest> requests = bed.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(chunk, requests[0].data);
  EXPECT_EQ(kVersionRequest, requests[1].data);
}

TEST(TokenCommands, ReadReportsTheBytesThatMoved) {
  // Each case asks for 12 bytes. A residual of 5 leaves a count of 7 and still succeeds. A
  // residual of 12 means nothing moved; it is expected to fail and leave the count at its input of
  // 12.
  const struct {
    const char* name;
    int resid;
    bool succeeds;
    std::uint32_t countAfter;
  } cases[] = {
      {"all of them", 0, true, 12},
      {"fewer than asked", 5, true, 7},
      {"none", 12, false, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SgTestbed bed({{"sg0"}});
    bed.answerSgIo("sg0", {{.resid = c.resid}});
    const FileDescriptor node(open("/dev/sg0", O_RDWR));
    unsigned char response[12];
    std::uint32_t count = 12;
    EXPECT_EQ(c.succeeds, readTokenResponse(node.fd, response, &count));
    EXPECT_EQ(c.countAfter, count);
  }
}

TEST(TokenCommands, ImageWriteCountsOnlyWhenEveryByteMoved) {
  // A 32-block write expects 65536 bytes. A residual of one block or of one byte leaves fewer, and
  // either one makes the write fail.
  const struct {
    const char* name;
    int resid;
    bool succeeds;
  } cases[] = {
      {"all of them", 0, true},
      {"all but one block", 2048, false},
      {"all but one byte", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SgTestbed bed({{"sg0"}});
    bed.answerSgIo("sg0", {{.resid = c.resid}});
    const FileDescriptor node(open("/dev/sg0", O_RDWR));
    EXPECT_EQ(c.succeeds, writeImageBlocks(node.fd, kChunk.data(), 32, 0));
  }
}

TEST(TokenCommands, ChannelRefusesCountsItsLengthFieldCannotCarry) {
  SgTestbed bed({{"sg0"}});
  bed.answerSgIo("sg0", {});
  const FileDescriptor node(open("/dev/sg0", O_RDWR));
  Bytes buffer(65536);
  // 65536 is one more than 0xFFFF, the largest value the length field holds. Both calls must
  // refuse it without making a request and leave the count as given.
  std::uint32_t count = 65536;
  EXPECT_FALSE(readTokenResponse(node.fd, buffer.data(), &count));
  EXPECT_FALSE(writeTokenCommand(node.fd, buffer.data(), &count));
  EXPECT_EQ(65536u, count);
  EXPECT_TRUE(bed.requests().empty());
}

}  // namespace
