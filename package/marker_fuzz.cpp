// Marker search over arbitrary bytes: the result must be what a plain scan of
// every position finds, and nothing outside the buffer may be read.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "package/extract.h"

namespace {

// Compares the 8 bytes at every position that holds them whole; the second
// match decides.
std::uint32_t plainScan(const unsigned char* buffer, std::size_t size) {
  int matches = 0;
  for (std::size_t position = 0; position + kPackageMarkerLength <= size; ++position) {
    if (std::memcmp(buffer + position, kPackageMarker, kPackageMarkerLength) == 0 && ++matches == 2) {
      return static_cast<std::uint32_t>(position + kPackageMarkerLength);
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  if (findPackageOffset(data, length) != plainScan(data, length)) std::abort();
  return 0;
}
