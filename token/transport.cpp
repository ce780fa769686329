#include "token/transport.h"

#include <sys/ioctl.h>

#include <cstring>

#include "os/termination.h"

namespace {

constexpr unsigned char kSenseBytes = 32;
constexpr unsigned kCommandTimeoutMilliseconds = 5000;
constexpr unsigned char kStatusGood = 0;
constexpr unsigned short kDriverStatusMask = 0x0F;
constexpr unsigned short kDriverOk = 0x00;
constexpr unsigned short kDriverSense = 0x08;
// Sense data: fixed format (response codes 0x70, 0x71) or descriptor format (0x72, 0x73).
constexpr unsigned char kResponseCodeMask = 0x7F;
constexpr unsigned char kDescriptorFormat = 0x72;
constexpr unsigned char kSenseKeyMask = 0x0F;

// A time-out or an aborted command leaves the SCSI status at GOOD; only the host
// and driver status tell that the command never completed on the device.
bool transportFailed(const sg_io_hdr_t& request) {
  const unsigned short driverStatus = request.driver_status & kDriverStatusMask;
  return request.host_status != 0 || (driverStatus != kDriverOk && driverStatus != kDriverSense);
}

// The sense key and additional sense code, where the sense data holds them.
void readSense(const sg_io_hdr_t& request, CommandResult* result) {
  const auto* sense = static_cast<const unsigned char*>(request.sbp);
  const unsigned length = request.sb_len_wr;
  if (sense == nullptr || length < 3) return;
  if ((sense[0] & kResponseCodeMask) >= kDescriptorFormat) {
    result->senseKey = sense[1] & kSenseKeyMask;
    result->additionalSenseCode = sense[2];
  } else {
    result->senseKey = sense[2] & kSenseKeyMask;
    if (length > 12) result->additionalSenseCode = sense[12];
  }
}

}  // namespace

CommandResult judgeCompletedCommand(const sg_io_hdr_t& request) {
  CommandResult result;
  result.scsiStatus = request.status;
  if (transportFailed(request)) {
    result.outcome = CommandOutcome::transportFailure;
  } else if (request.status != kStatusGood) {
    result.outcome = CommandOutcome::checkCondition;
    readSense(request, &result);
  } else if (request.resid < 0 || static_cast<unsigned>(request.resid) > request.dxfer_len) {
    // A residual outside the buffer cannot be turned into a count of bytes that moved.
    result.outcome = CommandOutcome::badResidual;
  } else {
    result.bytesMoved = request.dxfer_len - static_cast<unsigned>(request.resid);
    if (request.dxfer_len != 0 && result.bytesMoved == 0)
      result.outcome = CommandOutcome::nothingMoved;
  }
  return result;
}

bool sgExecute(int fd, int direction, const unsigned char* command, std::uint8_t commandLength,
               void* data, std::uint32_t* byteCount) {
  if ((data == nullptr) != (byteCount == nullptr)) return false;
  // A run asked to end sends nothing more to the token. (Inside the write
  // phase the request is held, so a download is never cut here.)
  if (terminationRequested()) return false;

  unsigned char sense[kSenseBytes];
  sg_io_hdr_t request;
  std::memset(sense, 0, sizeof sense);
  std::memset(&request, 0, sizeof request);
  request.interface_id = 'S';
  request.dxfer_direction = direction;
  request.cmd_len = commandLength;
  request.mx_sb_len = kSenseBytes;
  request.iovec_count = 0;
  request.dxfer_len = data != nullptr ? *byteCount : 0;
  request.dxferp = data;
  request.cmdp = const_cast<unsigned char*>(command);
  request.sbp = sense;
  request.timeout = kCommandTimeoutMilliseconds;
  request.flags = 0;

  if (ioctl(fd, SG_IO, &request) < 0) return false;
  const CommandResult result = judgeCompletedCommand(request);
  if (result.outcome != CommandOutcome::good) return false;
  if (byteCount != nullptr) *byteCount = result.bytesMoved;
  return true;
}
