// Temporary entry point: extracts the appended package and reports what it
// holds, until the update sequence takes over.
#include <cstdint>
#include <cstdio>

#include <unistd.h>

#include "app/update_status.h"
#include "package/archive.h"
#include "package/extract.h"

int main() {
  char archivePath[14] = {};
  UpdateStatus status = extractPackage(archivePath);
  if (status == kStatusSuccess) {
    std::uint64_t imageSize = 0;
    std::uint64_t versionSize = 0;
    readArchiveEntry(archivePath, "KXFwUpdateImg.bin", nullptr, &imageSize);
    readArchiveEntry(archivePath, "updver", nullptr, &versionSize);
    std::printf("image %llu bytes, version %llu bytes\n",
                static_cast<unsigned long long>(imageSize),
                static_cast<unsigned long long>(versionSize));
    unlink(archivePath);
  }
  std::printf("%04X\n", status);
  return 0;
}
