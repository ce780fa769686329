// kestrix-sg-probe: sends the token a fixed series of commands through the
// SCSI generic driver and prints, for each, what the driver handed back:
// the ioctl's result, the SCSI, host and driver status, the residual and the
// sense data. Run against the token started with --fail-chunk 0:1
// --timeout-chunk 1 --vanish-after-chunk 2, the same lines must come out of
// the kernel (the virtual-machine tier) and of the simulated token.

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Step {
  const char* name;
  unsigned char block[10];
  unsigned dataLength;  // bytes to the device
};

// The enter-update code, then four chunks at block 0: refused, timed out,
// written (the token is unplugged after it), and one after the unplug.
const Step kSteps[] = {
    {"enter-update", {0xCA, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
    {"refused chunk", {0x2A, 0, 0, 0, 0, 0, 0, 0, 0x20, 0}, 65536},
    {"timed-out chunk", {0x2A, 0, 0, 0, 0, 0, 0, 0, 0x20, 0}, 65536},
    {"written chunk", {0x2A, 0, 0, 0, 0, 0, 0, 0, 0x20, 0}, 65536},
    {"chunk after the unplug", {0x2A, 0, 0, 0, 0, 0x20, 0, 0, 0x20, 0}, 65536},
};

std::string errorName(int error) {
  if (error == ENODEV) return "ENODEV";
  if (error == ENXIO) return "ENXIO";
  if (error == EIO) return "EIO";
  return std::to_string(error);
}

void runStep(int fd, const Step& step) {
  std::vector<unsigned char> data(step.dataLength, 0x5A);
  unsigned char sense[32] = {};
  sg_io_hdr header{};
  header.interface_id = 'S';
  header.dxfer_direction = SG_DXFER_TO_DEV;
  header.cmd_len = sizeof step.block;
  header.cmdp = const_cast<unsigned char*>(step.block);
  header.mx_sb_len = sizeof sense;
  header.sbp = sense;
  header.dxfer_len = step.dataLength;
  header.dxferp = data.empty() ? nullptr : data.data();
  header.timeout = 5000;
  if (ioctl(fd, SG_IO, &header) < 0) {
    std::printf("%s: ioctl %s\n", step.name, errorName(errno).c_str());
    return;
  }
  std::printf("%s: status %02X host %02X driver %02X resid %d sense %u", step.name, header.status,
              header.host_status, header.driver_status, header.resid, header.sb_len_wr);
  if (header.sb_len_wr > 2) std::printf(" key %X", sense[2] & 0x0Fu);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: kestrix-sg-probe /dev/sgN\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "kestrix-sg-probe: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  for (const Step& step : kSteps) runStep(fd, step);
  // The node goes away behind the failed request; the kernel may take a moment.
  for (int tenths = 0; tenths < 50 && access(argv[1], F_OK) == 0; ++tenths) usleep(100000);
  std::printf("node after the unplug: %s\n", access(argv[1], F_OK) == 0 ? "present" : "gone");
  runStep(fd, {"request on the open node", {0xCA, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0});
  close(fd);
  return 0;
}
