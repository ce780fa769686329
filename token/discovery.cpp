#include "token/discovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/ascii.h"
#include "os/directory.h"
#include "os/termination.h"
#include "os/wait.h"

namespace {

constexpr const char* kScsiGenericDirectory = "/sys/class/scsi_generic";
constexpr const char* kTokenVendor = "KESTRIX";
constexpr const char* kTokenModel = "KestrixHsmStick";
constexpr std::size_t kPathBytes = 256;
constexpr std::size_t kAttributeBytes = 32;
constexpr std::uint32_t kNodeNameBytes = 64;
// How often a locked token is tried again; a signal ends the wait sooner.
constexpr unsigned kLockRetryMilliseconds = 100;

bool startsWithIgnoringCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (asciiLower(*text) != asciiLower(*prefix)) return false;
  }
  return true;
}

// One read of at most the buffer's size into a zeroed buffer; a short read
// leaves zeros behind, which no expected text begins with.
bool readAttribute(int fd, char (&buffer)[kAttributeBytes]) {
  std::memset(buffer, 0, sizeof buffer);
  return read(fd, buffer, sizeof buffer) >= 0;
}

}  // namespace

bool isTokenNode(const char* nodeName) {
  if (nodeName == nullptr || nodeName[0] == '\0') return false;

  char vendorPath[kPathBytes];
  char modelPath[kPathBytes];
  // A path cut short names no attribute file, and the node is passed over.
  (void)std::snprintf(vendorPath, sizeof vendorPath, "%s/%s/device/vendor", kScsiGenericDirectory,
                      nodeName);
  (void)std::snprintf(modelPath, sizeof modelPath, "%s/%s/device/model", kScsiGenericDirectory,
                      nodeName);

  const FileDescriptor vendorFile(open(vendorPath, O_RDONLY));
  if (!vendorFile.isOpen()) return false;
  const FileDescriptor modelFile(open(modelPath, O_RDONLY));
  if (!modelFile.isOpen()) return false;

  char vendor[kAttributeBytes];
  char model[kAttributeBytes];
  if (!readAttribute(vendorFile.fd, vendor) || !readAttribute(modelFile.fd, model)) return false;
  // The attribute buffers need not end in a NUL: the expected texts are shorter.
  return startsWithIgnoringCase(vendor, kTokenVendor) && startsWithIgnoringCase(model, kTokenModel);
}

bool findTokenNode(char* buffer, std::uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return false;

  const OpenDirectory directory(opendir(kScsiGenericDirectory));
  if (!directory) return false;
  while (const dirent* entry = readdir(directory.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (isTokenNode(entry->d_name)) {
      // Cut to the capacity; the driver's node names (sg0, sg1, ...) are short.
      (void)std::snprintf(buffer, capacity, "%s", entry->d_name);
      return true;
    }
  }
  return false;
}

bool tokenNodeDenied(char* nodePath, std::uint32_t capacity) {
  char nodeName[kNodeNameBytes] = {};
  if (nodePath == nullptr || !findTokenNode(nodeName, sizeof nodeName)) return false;
  const int length = std::snprintf(nodePath, capacity, "/dev/%s", nodeName);
  if (length < 0 || static_cast<std::uint32_t>(length) >= capacity) return false;
  return access(nodePath, R_OK | W_OK) != 0 && errno == EACCES;
}

FileDescriptor lockToken() {
  char nodeName[kNodeNameBytes] = {};
  if (!findTokenNode(nodeName, sizeof nodeName)) return FileDescriptor(-1);
  char nodePath[kPathBytes];
  (void)std::snprintf(nodePath, sizeof nodePath, "/dev/%s", nodeName);

  FileDescriptor node(open(nodePath, O_RDONLY | O_CLOEXEC));
  if (!node.isOpen()) return node;
  while (flock(node.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || terminationRequested()) return FileDescriptor(-1);
    waitMilliseconds(kLockRetryMilliseconds);
  }
  return node;
}

FileDescriptor openToken() {
  char nodeName[kNodeNameBytes] = {};
  if (!findTokenNode(nodeName, sizeof nodeName)) return FileDescriptor(-1);

  char nodePath[kPathBytes];
  (void)std::snprintf(nodePath, sizeof nodePath, "/dev/%s", nodeName);
  return FileDescriptor(open(nodePath, O_RDWR));
}
