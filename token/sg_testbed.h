#pragma once

#include <scsi/sg.h>
#include <umockdev.h>

#include <mutex>
#include <string>
#include <vector>

#include "tools/tokensim/simulated_token.h"

// Test fixtures at the operating-system boundary: a umockdev testbed with a
// /sys/class/scsi_generic of our own making and a /dev node whose SG_IO requests
// are recorded and answered from a script; or the simulated token. Only one of
// them may exist at a time, and the test binary must run under umockdev's preload.

// sysfs pads the vendor to 8 and the model to 16 characters and ends both in a line feed.
inline constexpr const char* kTokenVendor = "KESTRIX \n";
inline constexpr const char* kTokenModel = "KestrixHsmStick \n";

// One entry of /sys/class/scsi_generic; a null attribute is left out.
struct SysfsNode {
  std::string name;
  const char* vendor = kTokenVendor;
  const char* model = kTokenModel;
  bool hasDeviceNode = true;  // /dev/<name> exists
};

// How the node answers one SG_IO request.
struct SgReply {
  int ioctlErrno = 0;  // not 0: the ioctl itself fails with this errno
  unsigned char status = 0;
  unsigned short hostStatus = 0;
  unsigned short driverStatus = 0;
  int resid = 0;
  std::vector<unsigned char> response;  // copied to the start of the data buffer
};

// One SG_IO request as the node received it.
struct SgRequest {
  sg_io_hdr_t header;  // its pointers are the caller's, not to be followed
  std::vector<unsigned char> command;
  std::vector<unsigned char> data;  // the data buffer as it arrived
};

struct SgTestbed {
  explicit SgTestbed(const std::vector<SysfsNode>& nodes);
  ~SgTestbed();
  SgTestbed(const SgTestbed&) = delete;
  SgTestbed& operator=(const SgTestbed&) = delete;

  // Gives /dev/<node> an SG_IO answerer; replies are used in order, and once
  // they run out every request ends GOOD with all of its data moved.
  void answerSgIo(const std::string& node, std::vector<SgReply> replies);
  std::vector<SgRequest> requests() const;

  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* answerer = nullptr;
  mutable std::mutex mutex;  // the answerer runs on umockdev's worker thread
  std::vector<SgReply> pendingReplies;
  std::vector<SgRequest> receivedRequests;
};

// Files the process holds open now, to show that an operation closed what it
// opened. Sockets, pipes and event descriptors are left out: umockdev opens and
// closes those on its own worker thread.
int openDescriptorCount();

// The simulated token for the length of a test.
struct RunningToken {
  explicit RunningToken(const TokenConfig& config) : token(startSimulatedToken(config)) {}
  ~RunningToken() { stopSimulatedToken(token); }
  RunningToken(const RunningToken&) = delete;
  RunningToken& operator=(const RunningToken&) = delete;

  SimulatedToken* token;
};
