// Extracts the package appended to this program and prints the status and the
// temporary archive's path. The caller removes the archive.
#include <cstdio>

#include "package/extract.h"

int main() {
  char archivePath[14] = {};
  UpdateStatus status = extractPackage(archivePath);
  std::printf("%04X %s\n", status, archivePath);
  return 0;
}
