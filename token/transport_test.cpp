/*
 * Checks the transport in two layers. judgeCompletedCommand is tested against hand-built completed
 * headers, and sgExecute against an SgTestbed whose /dev/sg0 answers SG_IO from one scripted reply
 * per case. Each case builds its own testbed, because only one may exist at a time and its reply
 * queue is consumed. Further tests read back the header sgExecute sent from the recorded requests,
 * and try descriptors that are not a SCSI generic node.
 */
#include "token/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "token/discovery.h"
#include "token/sg_testbed.h"

namespace {

constexpr unsigned char kCheckCondition = 0x02;
constexpr unsigned char kBusy = 0x08;
constexpr unsigned short kDidTimeOut = 0x03;
constexpr unsigned short kDidAbort = 0x05;
constexpr unsigned short kDriverSense = 0x08;
constexpr unsigned short kDriverTimeout = 0x06;
constexpr unsigned short kDriverError = 0x04;
// After the driver-status mask 0x0F this leaves 0x08, driver sense, so sgExecute still accepts it.
constexpr unsigned short kSuggestRetryWithSense = 0x18;

constexpr std::uint32_t kAsked = 16;
// sgExecute leaves byteCount as it was on failure, so a failed case still reads the 16 it started
// with.
constexpr std::uint32_t kUntouched = kAsked;

// The transfer length in byte 8, 16, matches kAsked.
const unsigned char kReadBlock[10] = {0x28, 0, 0xFF, 0xFF, 0, 0, 0, 0, 16, 0};

struct ResultCase {
  const char* name;
  SgReply reply;
  bool succeeds;
  std::uint32_t countAfter;
};

struct Completed {
  unsigned char status = 0;
  unsigned short hostStatus = 0;
  unsigned short driverStatus = 0;
  int resid = 0;
  // These are the sense bytes as the driver would write them through sbp; sb_len_wr is their
  // count.
  std::vector<unsigned char> sense;
};

struct OutcomeCase {
  const char* name;
  Completed completed;
  CommandOutcome outcome;
  unsigned senseKey;
  unsigned additionalSenseCode;
  std::uint32_t bytesMoved;
};

// A host status code, used for the unplug case.
constexpr unsigned short kDidError = 0x07;
// Fixed-format sense: ILLEGAL REQUEST (5), INVALID FIELD IN CDB (0x24).
const std::vector<unsigned char> kFixedSense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0,
                                                0,    0, 0,    0x24, 0, 0, 0, 0, 0};
// Descriptor-format sense: UNIT ATTENTION (6), POWER ON OR RESET (0x29).
const std::vector<unsigned char> kDescriptorSense = {0x72, 0x06, 0x29, 0, 0, 0, 0, 0};

TEST(JudgeCompletedCommand, NamesTheOutcomeAndKeepsTheSense) {
  // bytesMoved is dxfer_len 16 minus resid: resid 6 gives 10, resid 16 gives 0 and so
  // nothingMoved, and resid 17 lies outside the buffer. In fixed format the key is sense[2] &
  // 0x0F, which is 5, and the code is sense[12], 0x24, read because 18 bytes exceed 12. Descriptor
  // format (0x72) takes sense[1] and sense[2]. A host time-out is checked before the status, so
  // its sense is never read.
  const OutcomeCase cases[] = {
      {"all moved", {}, CommandOutcome::good, 0, 0, 16},
      {"part moved", {.resid = 6}, CommandOutcome::good, 0, 0, 10},
      {"nothing moved", {.resid = 16}, CommandOutcome::nothingMoved, 0, 0, 0},
      {"residual beyond the transfer", {.resid = 17}, CommandOutcome::badResidual, 0, 0, 0},
      {"fixed-format sense as the kernel delivers it",
       {.status = kCheckCondition, .driverStatus = kDriverSense, .resid = 16, .sense = kFixedSense},
       CommandOutcome::checkCondition, 0x05, 0x24, 0},
      {"descriptor-format sense", {.status = kCheckCondition, .sense = kDescriptorSense},
       CommandOutcome::checkCondition, 0x06, 0x29, 0},
      {"check condition without sense", {.status = kCheckCondition}, CommandOutcome::checkCondition,
       0, 0, 0},
      {"busy", {.status = kBusy}, CommandOutcome::checkCondition, 0, 0, 0},
      {"host error after an unplug", {.hostStatus = kDidError}, CommandOutcome::transportFailure,
       0, 0, 0},
      {"host time-out with check condition",
       {.status = kCheckCondition, .hostStatus = kDidTimeOut, .sense = kFixedSense},
       CommandOutcome::transportFailure, 0, 0, 0},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A local copy is needed because sbp takes a non-const pointer into the buffer.
    std::vector<unsigned char> sense = c.completed.sense;
    sg_io_hdr_t request{};
    request.status = c.completed.status;
    request.host_status = c.completed.hostStatus;
    request.driver_status = c.completed.driverStatus;
    request.resid = c.completed.resid;
    request.dxfer_len = kAsked;
    request.sbp = sense.data();
    request.sb_len_wr = static_cast<unsigned char>(sense.size());
    const CommandResult result = judgeCompletedCommand(request);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.senseKey, c.senseKey);
    EXPECT_EQ(result.additionalSenseCode, c.additionalSenseCode);
    EXPECT_EQ(result.bytesMoved, c.bytesMoved);
  }
}

TEST(SgExecute, FoldsWhatTheDriverReturnsIntoOneResult) {
  // Only a good outcome writes the count: one byte moved is 16 minus resid 15. Driver sense alone
  // keeps a GOOD status good, and an ioctl error fails before the header is judged.
  const ResultCase cases[] = {
      {"good, all moved", {}, true, 16},
      {"good, part moved", {.resid = 6}, true, 10},
      {"good, one byte moved", {.resid = 15}, true, 1},
      {"good, nothing moved", {.resid = 16}, false, kUntouched},
      {"check condition, all moved", {.status = kCheckCondition}, false, kUntouched},
      {"busy", {.status = kBusy}, false, kUntouched},
      {"host time-out under good status", {.hostStatus = kDidTimeOut}, false, kUntouched},
      {"host abort under good status", {.hostStatus = kDidAbort}, false, kUntouched},
      {"driver sense under good status", {.driverStatus = kDriverSense}, true, 16},
      {"driver suggestion bits with sense", {.driverStatus = kSuggestRetryWithSense}, true, 16},
      {"driver time-out", {.driverStatus = kDriverTimeout}, false, kUntouched},
      {"driver error", {.driverStatus = kDriverError}, false, kUntouched},
      {"residual beyond the buffer", {.resid = 17}, false, kUntouched},
      {"negative residual", {.resid = -1}, false, kUntouched},
      {"ioctl fails", {.ioctlErrno = EIO}, false, kUntouched},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh testbed is built per case, since the single reply is consumed and only one testbed
    // may exist at a time.
    SgTestbed bed({{"sg0"}});
    bed.answerSgIo("sg0", {c.reply});
    // /dev/sg0 exists because the node's hasDeviceNode defaults to true.
    const FileDescriptor node(open("/dev/sg0", O_RDWR));
    ASSERT_TRUE(node.isOpen());
    unsigned char data[kAsked] = {};
    std::uint32_t count = kAsked;
    EXPECT_EQ(c.succeeds, sgExecute(node.fd, SG_DXFER_FROM_DEV, kReadBlock, 10, data, &count));
    EXPECT_EQ(c.countAfter, count);
  }
}

// With null data and byteCount, dxfer_len is 0, so a GOOD answer that moves nothing is not a
// nothingMoved failure.
TEST(SgExecute, CommandWithoutDataSucceedsOnlyWithGoodStatus) {
  const struct {
    const char* name;
    SgReply reply;
    bool succeeds;
  } cases[] = {
      {"good", {}, true},
      {"check condition", {.status = kCheckCondition}, false},
      {"host time-out", {.hostStatus = kDidTimeOut}, false},
  };
  const unsigned char controlBlock[10] = {0xCA};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SgTestbed bed({{"sg0"}});
    bed.answerSgIo("sg0", {c.reply});
    const FileDescriptor node(open("/dev/sg0", O_RDWR));
    EXPECT_EQ(c.succeeds, sgExecute(node.fd, SG_DXFER_TO_DEV, controlBlock, 10, nullptr, nullptr));
  }
}

TEST(SgExecute, FillsTheRequestHeader) {
  SgTestbed bed({{"sg0"}});
  // No replies are given, so the answerer's default reply is GOOD with everything moved.
  bed.answerSgIo("sg0", {});
  const FileDescriptor node(open("/dev/sg0", O_RDWR));
  unsigned char data[3] = {0xFB, 0x01, 0x02};
  std::uint32_t count = sizeof data;
  const unsigned char writeBlock[10] = {0x2A, 0, 0xFF, 0xFF, 0, 0, 0, 0, 3, 0};
  ASSERT_TRUE(sgExecute(node.fd, SG_DXFER_TO_DEV, writeBlock, 10, data, &count));

  const std::vector<SgRequest> requests = bed.requests();
  ASSERT_EQ(1u, requests.size());
  const sg_io_hdr_t& header = requests[0].header;
  EXPECT_EQ('S', header.interface_id);
  EXPECT_EQ(SG_DXFER_TO_DEV, header.dxfer_direction);
  EXPECT_EQ(10, header.cmd_len);
  // 32 and 5000 are the sense buffer size and the time-out in milliseconds that sgExecute sets.
  EXPECT_EQ(32, header.mx_sb_len);
  EXPECT_EQ(0, header.iovec_count);
  EXPECT_EQ(3u, header.dxfer_len);
  EXPECT_EQ(5000u, header.timeout);
  EXPECT_EQ(0u, header.flags);
  EXPECT_EQ(std::vector<unsigned char>(writeBlock, writeBlock + 10), requests[0].command);
  // The data vector is the buffer as it reached the node, here the caller's three bytes unchanged.
  EXPECT_EQ(std::vector<unsigned char>(data, data + 3), requests[0].data);
}

TEST(SgExecute, FailsOnADescriptorThatIsNoScsiGenericNode) {
  char path[] = "/tmp/kx-transport-XXXXXX";
  const FileDescriptor plainFile(mkstemp(path));
  ASSERT_TRUE(plainFile.isOpen());
  // The file is unlinked at once, so no file remains while the descriptor stays open.
  unlink(path);
  const struct {
    const char* name;
    int fd;
  } cases[] = {{"plain file", plainFile.fd}, {"closed descriptor", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char data[kAsked] = {};
    std::uint32_t count = kAsked;
    // SG_IO fails on both descriptors, so sgExecute returns false before it could write count.
    EXPECT_FALSE(sgExecute(c.fd, SG_DXFER_FROM_DEV, kReadBlock, 10, data, &count));
    EXPECT_EQ(kUntouched, count);
  }
}

}  // namespace
