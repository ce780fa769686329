#include "token/download.h"

#include <cstring>
#include <memory>
#include <new>

#include "os/wait.h"
#include "package/layout.h"
#include "token/commands.h"
#include "token/discovery.h"
#include "ui/progress.h"

namespace {

constexpr std::uint64_t kImageBlockBytes = 2048;
constexpr std::uint16_t kBlocksPerChunk = 32;
constexpr std::uint64_t kChunkBytes = kBlocksPerChunk * kImageBlockBytes;
constexpr std::uint64_t kWholePercent = 100;
// The token restarts into its new firmware after the finish code, and needs
// time after the enter-update code before it accepts blocks.
constexpr unsigned kAfterEnterUpdateMilliseconds = 3000;
constexpr unsigned kAfterFinishMilliseconds = 4000;

// A 2 MiB buffer of 0xFF with the image at its start, so that the last chunk
// is padded with 0xFF; null when it cannot be had.
std::unique_ptr<unsigned char[]> stageImage(const unsigned char* image, std::uint64_t length) {
  std::unique_ptr<unsigned char[]> staging(new (std::nothrow) unsigned char[kLargestImageBytes]);
  if (!staging) return nullptr;
  std::memset(staging.get(), 0xFF, kLargestImageBytes);
  std::memcpy(staging.get(), image, length);
  return staging;
}

// Enter update, every chunk in rising block order, then the finish code.
// A failed chunk ends the update without the finish code.
bool writeImage(int fd, const unsigned char* image, std::uint64_t length) {
  std::unique_ptr<unsigned char[]> staging = stageImage(image, length);
  if (!staging) return false;
  if (!sendControlCode(fd, kEnterUpdateCode)) return false;

  const std::uint64_t blockCount = (length + kImageBlockBytes - 1) / kImageBlockBytes;
  waitMilliseconds(kAfterEnterUpdateMilliseconds);
  for (std::uint64_t chunk = 0; chunk * kBlocksPerChunk < blockCount; ++chunk) {
    const auto blockAddress = static_cast<std::uint32_t>(chunk * kBlocksPerChunk);
    if (!writeImageBlocks(fd, staging.get() + chunk * kChunkBytes, kBlocksPerChunk, blockAddress))
      return false;
    // Per cent of the image's blocks that lay before this chunk, rounded down;
    // the chunk just written shows with the next one, and 100 after the finish code.
    setProgress(chunk * kBlocksPerChunk * kWholePercent / blockCount);
  }
  staging.reset();

  sendControlCode(fd, kFinishCode);  // the token restarts either way; its answer does not matter
  setProgress(100);
  return true;
}

}  // namespace

bool downloadFirmware(const unsigned char* image, std::uint64_t length) {
  if (image != nullptr && length > kLargestImageBytes)
    return false;  // would not fit the staging buffer
  {
    const FileDescriptor token = openToken();
    if (!token.isOpen()) return false;
    if (image == nullptr) return true;
    if (!writeImage(token.fd, image, length)) return false;
  }
  waitMilliseconds(kAfterFinishMilliseconds);
  return true;
}
