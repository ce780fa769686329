/*
 * Tests downloadFirmware in two ways. The first runs against a test bed that records each SG_IO
 * request and answers with scripted replies; it checks the request sequence (enter-update, 64 KiB
 * image writes at rising block addresses, finish), the recorded progress values and waits, and the
 * bytes that reached the node. The second runs against a simulated token, whose record lists the
 * commands it saw and the image it assembled under the configured faults. The wait and progress
 * records are cleared before each run so that only that run's values are compared.
 */
#include "token/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "os/wait_recorder.h"
#include "package/layout.h"
#include "ui/progress_recorder.h"
#include "token/sg_testbed.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Values = std::vector<std::uint64_t>;

// 32 blocks of 2048 bytes, the data length of every image write.
constexpr std::size_t kChunkBytes = 65536;
// The SCSI status and host status that the scripted replies use to make a command fail.
constexpr unsigned char kCheckCondition = 0x02;
constexpr unsigned short kDidTimeOut = 0x03;

// The byte pattern repeats every 251 bytes, which divides neither 2048 nor 65536. A chunk sent at
// the wrong address therefore carries different bytes.
Bytes imageOf(std::size_t length) {
  Bytes image(length);
  for (std::size_t i = 0; i < length; ++i) image[i] = static_cast<unsigned char>(i % 251);
  return image;
}

// Reads bytes 2 to 5 as a big-endian number, the address field of a WRITE(10) command block.
std::uint32_t blockAddress(const SgRequest& request) {
  const Bytes& block = request.command;
  return std::uint32_t(block[2]) << 24 | std::uint32_t(block[3]) << 16 |
         std::uint32_t(block[4]) << 8 | block[5];
}

// The recorders keep their values across tests, so each run starts from empty lists.
void clearRecords() {
  recordedWaits().clear();
  recordedProgress().clear();
}

struct ImageCase {
  const char* name;
  std::size_t length;
  std::vector<std::uint32_t> blockAddresses;
  Values progress;
};

TEST(DownloadFirmware, WritesTheImageInPaddedChunks) {
  std::vector<std::uint32_t> everyChunk;
  for (std::uint32_t address = 0; address < 1024; address += 32) everyChunk.push_back(address);
  // Progress is the per cent of blocks written before the current chunk. 65537 bytes is 33 blocks,
  // so chunk 1 at block 32 shows 32*100/33 = 96. The largest image is 1024 blocks, so chunk k
  // shows k*3200/1024 rounded down: 0, 3, 6, ... 96. An empty image writes no chunk and only
  // reports 100.
  const ImageCase cases[] = {
      {"empty image", 0, {}, {100}},
      {"one byte", 1, {0}, {0, 100}},
      {"one whole chunk", 65536, {0}, {0, 100}},
      {"one byte over a chunk", 65537, {0, 32}, {0, 96, 100}},
      {"largest image", kLargestImageBytes, everyChunk,
       {0,  3,  6,  9,  12, 15, 18, 21, 25, 28, 31, 34, 37, 40, 43, 46, 50,
        53, 56, 59, 62, 65, 68, 71, 75, 78, 81, 84, 87, 90, 93, 96, 100}},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    SgTestbed bed({{"sg0"}});
    bed.answerSgIo("sg0", {});
    clearRecords();
    const Bytes image = imageOf(c.length);
    // An empty image is still an image: only a null one makes the presence probe.
    const unsigned char noBytes = 0;
    // The data pointer of an empty vector may be null, which would turn the call into the presence
    // probe, so a one-byte local gives a non-null start.
    const unsigned char* start = image.empty() ? &noBytes : image.data();
    const int descriptorsBefore = openDescriptorCount();

    EXPECT_TRUE(downloadFirmware(start, image.size()));
    EXPECT_EQ(descriptorsBefore, openDescriptorCount()) << "the token's node was left open";
    EXPECT_EQ(c.progress, recordedProgress());
    // One wait follows the enter-update code and one follows the finish code, even for an empty
    // image.
    EXPECT_EQ((std::vector<unsigned>{3000, 4000}), recordedWaits());

    const std::vector<SgRequest> requests = bed.requests();
    // Two more requests than chunks: the enter-update code first and the finish code last.
    ASSERT_EQ(c.blockAddresses.size() + 2, requests.size());
    EXPECT_EQ(0xCA, requests.front().command[0]);
    EXPECT_EQ(0xCB, requests.back().command[0]);
    Bytes received;
    for (std::size_t k = 0; k < c.blockAddresses.size(); ++k) {
      const SgRequest& chunk = requests[k + 1];
      EXPECT_EQ(c.blockAddresses[k], blockAddress(chunk));
      // Every chunk is a full 64 KiB, the last one included.
      EXPECT_EQ(kChunkBytes, chunk.data.size());
      received.insert(received.end(), chunk.data.begin(), chunk.data.end());
    }
    ASSERT_GE(received.size(), image.size());
    // The chunks start with the image bytes in order, and the rest of the last chunk must be 0xFF
    // padding.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), received.begin()));
    EXPECT_TRUE(std::all_of(received.begin() + c.length, received.end(),
                            [](unsigned char byte) { return byte == 0xFF; }))
        << "the last chunk is not padded with 0xFF";
  }
}

struct FailureCase {
  const char* name;
  std::vector<SgReply> answers;  // enter-update code, chunk 0, chunk 1, ...
  bool succeeds;
  Bytes opcodesSent;
  Values progress;
  std::vector<unsigned> waits;
};

TEST(DownloadFirmware, StopsAtTheFirstFailure) {
  const SgReply good;
  const SgReply checkCondition = {.status = kCheckCondition};
  // Replies are used in request order. When the enter-update code fails there is no wait, no
  // progress and nothing else sent. When chunk 2 fails, progress reads 0 after chunk 0 and 3 after
  // chunk 1, and only the enter-update wait happens because no finish code is sent. A timeout in
  // the host status alone fails the write.
  const FailureCase cases[] = {
      {"enter-update code fails", {checkCondition}, false, {0xCA}, {}, {}},
      {"third chunk fails",
       {good, good, good, checkCondition},
       false,
       {0xCA, 0x2A, 0x2A, 0x2A},
       {0, 3},
       {3000}},
      {"third chunk times out under good status",
       {good, good, good, {.hostStatus = kDidTimeOut}},
       false,
       {0xCA, 0x2A, 0x2A, 0x2A},
       {0, 3},
       {3000}},
  };
  const Bytes image = imageOf(kLargestImageBytes);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    SgTestbed bed({{"sg0"}});
    bed.answerSgIo("sg0", c.answers);
    clearRecords();

    EXPECT_EQ(c.succeeds, downloadFirmware(image.data(), image.size()));
    Bytes opcodes;
    for (const SgRequest& request : bed.requests()) opcodes.push_back(request.command[0]);
    EXPECT_EQ(c.opcodesSent, opcodes);
    EXPECT_EQ(c.progress, recordedProgress());
    EXPECT_EQ(c.waits, recordedWaits());
  }
}

TEST(DownloadFirmware, IgnoresTheFinishCodesOutcome) {
  SgTestbed bed({{"sg0"}});
  // Default replies for the enter-update code and all 32 chunks, then a failing reply for the
  // finish code. The call still succeeds with 34 requests and final progress 100.
  std::vector<SgReply> answers(1 + 32);
  answers.push_back({.status = kCheckCondition});
  bed.answerSgIo("sg0", answers);
  clearRecords();
  const Bytes image = imageOf(kLargestImageBytes);
  EXPECT_TRUE(downloadFirmware(image.data(), image.size()));
  EXPECT_EQ(34u, bed.requests().size());
  EXPECT_EQ(100u, recordedProgress().back());
}

TEST(DownloadFirmware, RefusesAnImageLargerThanTheTokenTakesBeforeSendingAnything) {
  SgTestbed bed({{"sg0"}});
  bed.answerSgIo("sg0", {});
  clearRecords();
  // One byte over the limit is refused before the token is opened, so there are no requests and no
  // waits.
  const Bytes image = imageOf(kLargestImageBytes + 1);
  EXPECT_FALSE(downloadFirmware(image.data(), image.size()));
  EXPECT_TRUE(bed.requests().empty());
  EXPECT_TRUE(recordedWaits().empty());
}

TEST(DownloadFirmware, PresenceProbeOnlyOpensTheNode) {
  const struct {
    const char* name;
    std::vector<SysfsNode> nodes;
    const char* answeringNode;
    bool found;
  } cases[] = {
      {"token attached", {{"sg0", "ATA     \n", "VBOX HARDDISK   \n"}, {"sg1"}}, "sg1", true},
      {"no token", {{"sg0", "ATA     \n", "VBOX HARDDISK   \n"}}, "sg0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SgTestbed bed(c.nodes);
    bed.answerSgIo(c.answeringNode, {});
    clearRecords();
    // A null image is the presence probe whatever the length; it sends nothing and records no
    // progress or waits.
    EXPECT_EQ(c.found, downloadFirmware(nullptr, 12345));
    EXPECT_TRUE(bed.requests().empty());
    EXPECT_TRUE(recordedProgress().empty());
    EXPECT_TRUE(recordedWaits().empty());
  }
}

}  // namespace

namespace {

using Lines = std::vector<std::string>;

// Three chunks: 65 blocks, the last chunk holding one block of image.
constexpr std::size_t kThreeChunkImage = 2 * kChunkBytes + 1;

// Builds a default configuration changed by one function, so each case names only what differs.
TokenConfig tokenWith(void (*change)(TokenConfig&)) {
  TokenConfig config;
  change(config);
  return config;
}

// Rounds up to whole chunks with 0xFF: 131073 bytes become 196608, the image a complete write
// leaves on the token.
Bytes paddedToChunks(Bytes image) {
  image.resize((image.size() + kChunkBytes - 1) / kChunkBytes * kChunkBytes, 0xFF);
  return image;
}

TEST(DownloadFirmware, WritesTheSimulatedToken) {
  const Lines allChunks = {"enter-update", "chunk 0 @0", "chunk 1 @32", "chunk 2 @64"};
  const struct {
    const char* name;
    TokenConfig config;
    bool succeeds;
    Lines tokenSaw;
    bool imageComplete;
  } cases[] = {
      {"every chunk taken", {}, true, {"enter-update", "chunk 0 @0", "chunk 1 @32", "chunk 2 @64",
                                       "finish"}, true},
      {"behind other devices, before a second token",
       tokenWith([](TokenConfig& c) {
         c.otherDevicesBefore = 1;
         c.otherDevicesAfter = 2;
         c.tokenCount = 2;
       }),
       true, {"enter-update", "chunk 0 @0", "chunk 1 @32", "chunk 2 @64", "finish"}, true},
      {"enter-update code fails",
       tokenWith([](TokenConfig& c) { c.faults.enterUpdateFailures = kEveryTime; }), false,
       {"enter-update: failed"}, false},
      {"third chunk fails",
       tokenWith([](TokenConfig& c) {
         c.faults.failingChunk = 2;
         c.faults.chunkFailures = 1;
       }),
       false, {"enter-update", "chunk 0 @0", "chunk 1 @32", "chunk 2 @64: failed"}, false},
      {"second chunk times out",
       tokenWith([](TokenConfig& c) { c.faults.timeoutChunk = 1; }), false,
       {"enter-update", "chunk 0 @0", "chunk 1 @32: timed out"}, false},
      {"token vanishes after the first chunk",
       tokenWith([](TokenConfig& c) { c.faults.vanishAfterChunk = 0; }), false,
       {"enter-update", "chunk 0 @0", "vanished"}, false},
      {"finish code fails", tokenWith([](TokenConfig& c) { c.faults.finishFails = true; }), true,
       {"enter-update", "chunk 0 @0", "chunk 1 @32", "chunk 2 @64", "finish: failed"}, true},
  };
  const Bytes image = imageOf(kThreeChunkImage);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunningToken running(c.config);
    ASSERT_NE(nullptr, running.token);
    clearRecords();
    EXPECT_EQ(c.succeeds, downloadFirmware(image.data(), image.size()));

    const TokenRecord record = tokenRecord(running.token);
    EXPECT_EQ(c.tokenSaw, record.commands);
    // The token's image must match the padded image only when every chunk was taken.
    EXPECT_EQ(c.imageComplete, record.image == paddedToChunks(image));
    // Only the first token listed is written; a second token's record stays empty.
    EXPECT_TRUE(tokenRecord(running.token, 1).commands.empty()) << "a second token was written";
  }
}

TEST(DownloadFirmware, SecondAttemptAfterAFailedChunkStartsAfresh) {
  TokenConfig config;
  // Chunk 2 fails only once, so the second call starts again from the enter-update code and chunk
  // 0, and completes.
  config.faults.failingChunk = 2;
  config.faults.chunkFailures = 1;
  const RunningToken running(config);
  ASSERT_NE(nullptr, running.token);
  const Bytes image = imageOf(kThreeChunkImage);

  EXPECT_FALSE(downloadFirmware(image.data(), image.size()));
  EXPECT_TRUE(downloadFirmware(image.data(), image.size()));
  const TokenRecord record = tokenRecord(running.token);
  EXPECT_EQ((Lines{"enter-update", "chunk 0 @0", "chunk 1 @32", "chunk 2 @64: failed",
                   "enter-update", "chunk 0 @0", "chunk 1 @32", "chunk 2 @64", "finish"}),
            record.commands);
  EXPECT_EQ(paddedToChunks(image), record.image);
  EXPECT_TRUE(record.finished);
}

// The probe finds the token only when both its attributes are present, and sends it no commands.
TEST(DownloadFirmware, ProbesForTheSimulatedToken) {
  const struct {
    const char* name;
    TokenConfig config;
    bool found;
  } cases[] = {
      {"attached", {}, true},
      {"behind other devices", tokenWith([](TokenConfig& c) { c.otherDevicesBefore = 3; }), true},
      {"not attached", tokenWith([](TokenConfig& c) { c.present = false; }), false},
      {"model attribute missing",
       tokenWith([](TokenConfig& c) { c.modelAttributeMissing = true; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunningToken running(c.config);
    ASSERT_NE(nullptr, running.token);
    clearRecords();
    EXPECT_EQ(c.found, downloadFirmware(nullptr, 0));
    EXPECT_TRUE(tokenRecord(running.token).commands.empty());
    EXPECT_TRUE(recordedWaits().empty());
  }
}

}  // namespace
