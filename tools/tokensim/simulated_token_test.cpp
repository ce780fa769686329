/*
 * Exercises the simulated token through real open, access, readdir and ioctl calls on the fake
 * sysfs and /dev tree. Each test starts a token from a TokenConfig through RunningToken, opens a
 * node, and sends SG_IO requests built by sgIo and its helpers. It then checks both what the
 * client gets back in sg_io_hdr and what tokenRecord reports. Requests on one node build on each
 * other's model state, so order matters: a chunk write is refused unless enter-update came first,
 * and a response read is refused until a channel command was sent.
 */
#include "tools/tokensim/simulated_token.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/directory.h"
#include "tools/tokensim/token_model.h"

// These tests are clients of the simulated nodes in the same process, as the
// token code's tests are; the binary runs under umockdev-wrapper.

namespace {

// Starts the token in the constructor and stops it in the destructor, so each test's test bed is
// gone before the next one starts. token may be null when start fails; tests that rely on it
// assert that first.
struct RunningToken {
  explicit RunningToken(const TokenConfig& config) : token(startSimulatedToken(config)) {}
  ~RunningToken() { stopSimulatedToken(token); }
  SimulatedToken* token;
};

// Closes the descriptor only when open succeeded, so a failed open (fd -1) is left alone.
struct Descriptor {
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// Reads the whole file; a missing file gives an empty string, which then fails the comparison
// rather than throwing.
std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Names in readdir order, the same order the simulator uses to hand out roles and token indices,
// with "." and ".." dropped.
std::vector<std::string> listedEntries() {
  std::vector<std::string> names;
  const OpenDirectory directory(opendir("/sys/class/scsi_generic"));
  if (!directory) return names;
  while (const dirent* entry = readdir(directory.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// result and error are taken right after the ioctl, before any other call can change errno; sense
// is the buffer the header's sbp points to.
struct Transfer {
  int result = 0;
  int error = 0;
  sg_io_hdr header{};
  unsigned char sense[32] = {};
};

// block is taken by value so that cmdp points into a vector that lives until the ioctl returns;
// data is by reference so that reads fill the caller's vector. An empty data vector sends a null
// dxferp with a length of 0, and the simulator then resolves no data buffer.
Transfer sgIo(int fd, int direction, std::vector<unsigned char> block,
              std::vector<unsigned char>& data) {
  Transfer transfer;
  transfer.header.interface_id = 'S';
  transfer.header.dxfer_direction = direction;
  transfer.header.cmd_len = static_cast<unsigned char>(block.size());
  transfer.header.cmdp = block.data();
  transfer.header.mx_sb_len = sizeof transfer.sense;
  transfer.header.sbp = transfer.sense;
  transfer.header.dxfer_len = static_cast<unsigned>(data.size());
  transfer.header.dxferp = data.empty() ? nullptr : data.data();
  transfer.header.timeout = 5000;
  transfer.result = ioctl(fd, SG_IO, &transfer.header);
  transfer.error = transfer.result < 0 ? errno : 0;
  return transfer;
}

// Builds a ten-byte block with 0xFF 0xFF in bytes 2 and 3 as the block address and the byte count
// big-endian in bytes 7 and 8. For example, count 4 gives 0x00 0x04, and count 16 gives 0x00 0x10.
std::vector<unsigned char> channelBlock(unsigned char opcode, unsigned count) {
  return {opcode, 0, 0xFF, 0xFF, 0, 0, 0, static_cast<unsigned char>(count >> 8),
          static_cast<unsigned char>(count), 0};
}

// The version request is a channel WRITE(10) carrying the single byte 0xFB, the only channel
// command the model accepts.
Transfer versionRequest(int fd) {
  std::vector<unsigned char> request = {0xFB};
  return sgIo(fd, SG_DXFER_TO_DEV, channelBlock(0x2A, 1), request);
}

// A ten-byte block with the code as its opcode and no data phase, which is what the model requires
// of enter-update and finish.
Transfer controlCode(int fd, unsigned char code) {
  std::vector<unsigned char> none;
  return sgIo(fd, SG_DXFER_TO_DEV, {code, 0, 0, 0, 0, 0, 0, 0, 0, 0}, none);
}

// Only bytes 4 and 5 carry the address, so addresses above 65535 cannot be sent. The transfer
// length is always 0x20, 32 blocks, so data must be exactly 32 blocks long; these tests pass 65536
// bytes.
Transfer writeChunk(int fd, unsigned blockAddress, std::vector<unsigned char>& data) {
  return sgIo(fd, SG_DXFER_TO_DEV,
              {0x2A, 0, 0, 0, static_cast<unsigned char>(blockAddress >> 8),
               static_cast<unsigned char>(blockAddress), 0, 0, 0x20, 0},
              data);
}

// A default config has one token and no other devices, so the single entry is sg0 with the default
// vendor and model attributes.
TEST(SimulatedToken, ShowsItsAttributesAsSysfsDoes) {
  RunningToken running({});
  ASSERT_NE(running.token, nullptr);
  EXPECT_EQ(listedEntries(), (std::vector<std::string>{"sg0"}));
  EXPECT_EQ(fileText("/sys/class/scsi_generic/sg0/device/vendor"), "KESTRIX \n");
  EXPECT_EQ(fileText("/sys/class/scsi_generic/sg0/device/model"), "KestrixHsmStick \n");
  Descriptor node(open("/dev/sg0", O_RDWR));
  EXPECT_GE(node.fd, 0);
}

// The whole version exchange: command, then a 4-byte read of the length header, then a 16-byte
// read. Each read starts at the response's first byte, so the 16-byte read returns header and
// record together.
TEST(SimulatedToken, AnswersTheVersionQueryInTheSameProcess) {
  RunningToken running({});
  Descriptor node(open("/dev/sg0", O_RDWR));
  ASSERT_GE(node.fd, 0);
  Transfer request = versionRequest(node.fd);
  EXPECT_EQ(request.result, 0);
  EXPECT_EQ(request.header.status, 0);
  std::vector<unsigned char> header(4);
  Transfer headerRead = sgIo(node.fd, SG_DXFER_FROM_DEV, channelBlock(0x28, 4), header);
  EXPECT_EQ(headerRead.header.resid, 0);
  // 12 little-endian: "SVER", 4 version bytes and 4 type bytes.
  EXPECT_EQ(header, (std::vector<unsigned char>{12, 0, 0, 0}));
  std::vector<unsigned char> response(16);
  Transfer responseRead = sgIo(node.fd, SG_DXFER_FROM_DEV, channelBlock(0x28, 16), response);
  EXPECT_EQ(responseRead.header.resid, 0);
  EXPECT_EQ(response, versionResponse({}));
  EXPECT_EQ(tokenRecord(running.token).commands,
            (std::vector<std::string>{"version-request", "read-response 4", "read-response 16"}));
}

// A response read before any channel command is refused with a sequence error. The whole 4-byte
// transfer comes back as the residual, and 18 sense bytes are written.
TEST(SimulatedToken, ReportsRefusalsWithStatusAndSense) {
  RunningToken running({});
  Descriptor node(open("/dev/sg0", O_RDWR));
  std::vector<unsigned char> header(4);
  Transfer read = sgIo(node.fd, SG_DXFER_FROM_DEV, channelBlock(0x28, 4), header);
  EXPECT_EQ(read.result, 0);
  EXPECT_EQ(read.header.status, kStatusCheckCondition);
  EXPECT_EQ(read.header.driver_status, kDriverSense);
  EXPECT_EQ(read.header.host_status, 0);
  EXPECT_EQ(read.header.resid, 4);
  EXPECT_EQ(read.header.sb_len_wr, 18);
  EXPECT_EQ(read.sense[2], 0x05);  // ILLEGAL REQUEST
}

// Enter-update (0xCA) must come first, or the chunk would be refused rather than timed out. The
// timed-out chunk moves nothing, so the residual is all 65536 bytes.
TEST(SimulatedToken, TransportTimeOutReachesTheClient) {
  TokenConfig config;
  config.faults.timeoutChunk = 0;
  RunningToken running(config);
  Descriptor node(open("/dev/sg0", O_RDWR));
  controlCode(node.fd, 0xCA);
  std::vector<unsigned char> data(65536, 0x11);
  Transfer chunk = writeChunk(node.fd, 0, data);
  EXPECT_EQ(chunk.result, 0);
  EXPECT_EQ(chunk.header.status, 0);
  EXPECT_EQ(chunk.header.host_status, kHostTimeOut);
  EXPECT_EQ(chunk.header.driver_status, 0);
  EXPECT_EQ(chunk.header.resid, 65536);
}

// Any ioctl other than SG_IO is completed by the simulator with ENOTTY.
TEST(SimulatedToken, OtherIoctlsAreNotUnderstood) {
  RunningToken running({});
  Descriptor node(open("/dev/sg0", O_RDWR));
  int version = 0;
  EXPECT_EQ(ioctl(node.fd, SG_GET_VERSION_NUM, &version), -1);
  EXPECT_EQ(errno, ENOTTY);
}

// Roles are read back from sysfs in listing order rather than from node names, because listing
// order is what assigns them. The token names found that way must match tokenNodeNames; the last
// case, with 0 tokens, expects an empty list.
TEST(SimulatedToken, ListsOtherDevicesBeforeAndAfterTheTokens) {
  struct Case {
    int before;
    int tokens;
    int after;
    std::vector<std::string> roles;  // vendor attribute of each entry, in listing order
  };
  const std::string token = "KESTRIX \n";
  const std::string other = "ATA     \n";
  const Case cases[] = {
      {0, 1, 0, {token}},
      {2, 1, 0, {other, other, token}},
      {0, 1, 2, {token, other, other}},
      {1, 2, 1, {other, token, token, other}},
      {3, 0, 0, {other, other, other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " before, " << c.tokens << " tokens, "
                                    << c.after << " after");
    TokenConfig config;
    config.otherDevicesBefore = c.before;
    config.tokenCount = c.tokens;
    config.otherDevicesAfter = c.after;
    RunningToken running(config);
    std::vector<std::string> roles;
    std::vector<std::string> tokens;
    for (const std::string& name : listedEntries()) {
      std::string vendor = fileText("/sys/class/scsi_generic/" + name + "/device/vendor");
      roles.push_back(vendor);
      if (vendor == token) tokens.push_back(name);
    }
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(tokenNodeNames(running.token), tokens);
  }
}

// Index 1 is the second token in listing order, so a request on its node must leave token 0's
// record empty.
TEST(SimulatedToken, EachTokenKeepsItsOwnRecord) {
  TokenConfig config;
  config.tokenCount = 2;
  RunningToken running(config);
  std::vector<std::string> names = tokenNodeNames(running.token);
  ASSERT_EQ(names.size(), 2u);
  Descriptor second(open(("/dev/" + names[1]).c_str(), O_RDWR));
  versionRequest(second.fd);
  EXPECT_TRUE(tokenRecord(running.token, 0).commands.empty());
  EXPECT_EQ(tokenRecord(running.token, 1).commands, (std::vector<std::string>{"version-request"}));
}

// With present false, tokenCount is treated as 0, so the first run creates no entries at all.
TEST(SimulatedToken, WithoutTokenListsOnlyOtherDevices) {
  TokenConfig config;
  config.present = false;
  {
    RunningToken running(config);
    EXPECT_TRUE(listedEntries().empty());
    EXPECT_TRUE(tokenNodeNames(running.token).empty());
  }
  // A non-token node gets disk attributes and no ioctl handler, and a version request on it is
  // expected to fail with ENOTTY.
  config.otherDevicesAfter = 1;
  RunningToken running(config);
  ASSERT_EQ(listedEntries().size(), 1u);
  std::string name = listedEntries()[0];
  EXPECT_EQ(fileText("/sys/class/scsi_generic/" + name + "/device/model"), "QEMU HARDDISK   \n");
  Descriptor node(open(("/dev/" + name).c_str(), O_RDWR));
  ASSERT_GE(node.fd, 0);
  EXPECT_EQ(versionRequest(node.fd).error, ENOTTY);
}

// As the kernel shows an unplug: the first request after it still completes,
// with DID_ERROR (and a residual of 0), and only then does the node go away.
TEST(SimulatedToken, UnpluggedAfterTheChunkFailsTheNextRequestThenVanishes) {
  // vanishAfterChunk 0 lets chunk 0 succeed in full and marks the token unplugged. The next
  // request then completes with DID_ERROR, and the nodes are removed before that ioctl returns. A
  // third request on the still-open descriptor fails with ENODEV.
  TokenConfig config;
  config.faults.vanishAfterChunk = 0;
  RunningToken running(config);
  Descriptor node(open("/dev/sg0", O_RDWR));
  EXPECT_EQ(controlCode(node.fd, 0xCA).result, 0);
  std::vector<unsigned char> data(65536, 0x11);
  EXPECT_EQ(writeChunk(node.fd, 0, data).result, 0);
  EXPECT_TRUE(exists("/sys/class/scsi_generic/sg0"));
  Transfer lost = writeChunk(node.fd, 32, data);
  EXPECT_EQ(lost.result, 0);
  EXPECT_EQ(lost.header.status, kStatusGood);
  EXPECT_EQ(lost.header.host_status, kHostError);
  EXPECT_EQ(lost.header.resid, 0);
  EXPECT_FALSE(exists("/sys/class/scsi_generic/sg0"));
  EXPECT_FALSE(exists("/dev/sg0"));
  Transfer next = writeChunk(node.fd, 32, data);
  EXPECT_EQ(next.result, -1);
  EXPECT_EQ(next.error, ENODEV);
}

// A 70-character prefix checks that long names survive the sysfs layout. The vendor is used byte
// for byte without padding, and a missing model means no model file is written.
TEST(SimulatedToken, ShowsTheAttributesItIsGiven) {
  TokenConfig config;
  config.vendorAttribute = "kestrix\n";
  config.modelAttributeMissing = true;
  config.nodeNamePrefix = std::string(70, 'n');
  RunningToken running(config);
  std::string name = std::string(70, 'n') + "0";
  EXPECT_EQ(listedEntries(), (std::vector<std::string>{name}));
  EXPECT_EQ(fileText("/sys/class/scsi_generic/" + name + "/device/vendor"), "kestrix\n");
  EXPECT_FALSE(exists("/sys/class/scsi_generic/" + name + "/device/model"));
  EXPECT_TRUE(exists("/dev/" + name));
}

// Three start and stop cycles in one process. Each round's response must carry that round's
// version, so no model or test bed from an earlier round may still be answering.
TEST(SimulatedToken, StartsAgainAfterStopping) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TokenConfig config;
    config.version = 0x100u + static_cast<unsigned>(round);
    RunningToken running(config);
    Descriptor node(open("/dev/sg0", O_RDWR));
    EXPECT_EQ(versionRequest(node.fd).header.status, 0);
    std::vector<unsigned char> response(16);
    sgIo(node.fd, SG_DXFER_FROM_DEV, channelBlock(0x28, 16), response);
    EXPECT_EQ(response, versionResponse(config));
  }
}

}  // namespace
