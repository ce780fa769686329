#include "token/transport.h"

#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <cstring>

namespace {

constexpr unsigned char kSenseBytes = 32;
constexpr unsigned kCommandTimeoutMilliseconds = 5000;
constexpr unsigned char kStatusGood = 0;
constexpr unsigned short kDriverStatusMask = 0x0F;
constexpr unsigned short kDriverOk = 0x00;
constexpr unsigned short kDriverSense = 0x08;

// A time-out or an aborted command leaves the SCSI status at GOOD; only the host
// and driver status tell that the command never completed on the device.
bool transportFailed(const sg_io_hdr_t& request) {
  const unsigned short driverStatus = request.driver_status & kDriverStatusMask;
  return request.host_status != 0 || (driverStatus != kDriverOk && driverStatus != kDriverSense);
}

}  // namespace

bool sgExecute(int fd, int direction, const unsigned char* command, std::uint8_t commandLength,
               void* data, std::uint32_t* byteCount) {
  if ((data == nullptr) != (byteCount == nullptr)) return false;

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
  if (request.status != kStatusGood || transportFailed(request)) return false;
  // A residual outside the buffer cannot be turned into a count of bytes that moved.
  if (request.resid < 0 || static_cast<unsigned>(request.resid) > request.dxfer_len) return false;
  const std::uint32_t moved = request.dxfer_len - static_cast<unsigned>(request.resid);
  if (request.dxfer_len != 0 && moved == 0) return false;
  if (byteCount != nullptr) *byteCount = moved;
  return true;
}
