/*
 * Builds a umockdev testbed whose sysfs lists the given scsi_generic nodes. Once answerSgIo is
 * called, it answers SG_IO on one /dev node from a queue of scripted replies and records every
 * request. answerIoctl runs on umockdev's worker thread, so it and requests() share the mutex over
 * both queues. openDescriptorCount counts the process's open files, leaving out sockets, pipes and
 * anonymous inodes.
 */
#include "token/sg_testbed.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "os/directory.h"
#include "os/gobject_owner.h"

namespace {

// umockdev's record format escapes a line feed as \n.
std::string escaped(const char* text) {
  std::string result;
  for (; *text != '\0'; ++text)
    result += *text == '\n' ? std::string("\\n") : std::string(1, *text);
  return result;
}

// The SCSI device carries the attributes; the scsi_generic node's "device" link points to it.
void addSysfsNode(UMockdevTestbed* testbed, const SysfsNode& node) {
  const std::string scsiDevice = "/devices/fake/host0/" + node.name + "-lun";
  std::string scsi = "P: " + scsiDevice + "\nE: SUBSYSTEM=scsi\n";
  if (node.vendor != nullptr) scsi += "A: vendor=" + escaped(node.vendor) + "\n";
  if (node.model != nullptr) scsi += "A: model=" + escaped(node.model) + "\n";
  // From /devices/fake/host0/sg0-lun/scsi_generic/sg0, the link ../../ reaches
  // /devices/fake/host0/sg0-lun, which is the SCSI device that carries vendor and model.
  std::string generic = "P: " + scsiDevice + "/scsi_generic/" + node.name +
                        "\nE: SUBSYSTEM=scsi_generic\nL: device=../../\n";
  // Without the N: line the node is listed in sysfs but has no device file.
  if (node.hasDeviceNode) generic += "N: " + node.name + "\n";
  umockdev_testbed_add_from_string(testbed, scsi.c_str(), nullptr);
  umockdev_testbed_add_from_string(testbed, generic.c_str(), nullptr);
}

using OwnedData = GObjectOwner<UMockdevIoctlData>;

// Brings the pointer at offset inside parent over from the client; null for a null pointer.
OwnedData resolvePointer(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
  return OwnedData(umockdev_ioctl_data_resolve(parent, offset, length, nullptr));
}

std::vector<unsigned char> bytesOf(const OwnedData& data) {
  if (!data) return {};
  return std::vector<unsigned char>(data->data, data->data + data->data_len);
}

gboolean answerIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer bed) {
  auto* self = static_cast<SgTestbed*>(bed);
  if (umockdev_ioctl_client_get_request(client) != SG_IO) {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
  // cmdp and dxferp are resolved inside the header at their field offsets, using the caller's
  // cmd_len and dxfer_len; a null pointer gives an empty vector.
  const OwnedData header =
      resolvePointer(umockdev_ioctl_client_get_arg(client), 0, sizeof(sg_io_hdr_t));
  auto* fields = reinterpret_cast<sg_io_hdr_t*>(header->data);
  // The header is copied before the status fields are overwritten, so the recorded header is the
  // one the caller sent.
  const sg_io_hdr_t asSent = *fields;
  const OwnedData command =
      resolvePointer(header.get(), offsetof(sg_io_hdr_t, cmdp), fields->cmd_len);
  const OwnedData data =
      resolvePointer(header.get(), offsetof(sg_io_hdr_t, dxferp), fields->dxfer_len);
  const SgRequest request{asSent, bytesOf(command), bytesOf(data)};

  std::lock_guard lock(self->mutex);
  // The request is recorded before a reply is chosen, so a request answered with an ioctl error
  // still appears in requests().
  self->receivedRequests.push_back(request);
  SgReply reply;
  // With the queue empty, the default SgReply answers GOOD with resid 0, so all of dxfer_len
  // counts as moved.
  if (!self->pendingReplies.empty()) {
    reply = self->pendingReplies.front();
    self->pendingReplies.erase(self->pendingReplies.begin());
  }
  if (reply.ioctlErrno != 0) {
    umockdev_ioctl_client_complete(client, -1, reply.ioctlErrno);
    return TRUE;
  }
  fields->status = reply.status;
  fields->host_status = reply.hostStatus;
  fields->driver_status = reply.driverStatus;
  fields->resid = reply.resid;
  if (data && !reply.response.empty()) {
    // A 20-byte response into a 16-byte buffer copies 16 bytes; resid comes from the reply, not
    // from what was copied.
    const std::size_t copied = std::min(reply.response.size(), std::size_t(fields->dxfer_len));
    std::memcpy(data->data, reply.response.data(), copied);
  }
  umockdev_ioctl_client_complete(client, 0, 0);
  return TRUE;
}

}  // namespace

SgTestbed::SgTestbed(const std::vector<SysfsNode>& nodes) : testbed(umockdev_testbed_new()) {
  for (const SysfsNode& node : nodes) addSysfsNode(testbed, node);
}

SgTestbed::~SgTestbed() {
  if (answerer != nullptr) g_object_unref(answerer);
  g_object_unref(testbed);
}

void SgTestbed::answerSgIo(const std::string& node, std::vector<SgReply> replies) {
  pendingReplies = std::move(replies);
  answerer = umockdev_ioctl_base_new();
  // this is passed as the signal's user data, so the SgTestbed must outlive the answerer, which
  // the destructor releases.
  g_signal_connect(answerer, "handle-ioctl", G_CALLBACK(answerIoctl), this);
  umockdev_testbed_attach_ioctl(testbed, ("/dev/" + node).c_str(), answerer, nullptr);
}

std::vector<SgRequest> SgTestbed::requests() const {
  std::lock_guard lock(mutex);
  return receivedRequests;
}

int openDescriptorCount() {
  const OpenDirectory directory(opendir("/proc/self/fd"));
  if (!directory) return -1;
  int count = 0;
  while (const dirent* entry = readdir(directory.get())) {
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink fails on . and .., which are not links, so they are skipped. The descriptor opendir
    // holds is counted too, and this cancels out when two counts are compared.
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::strncmp(target, "socket:", 7) == 0 || std::strncmp(target, "anon_inode:", 11) == 0 ||
        std::strncmp(target, "pipe:", 5) == 0)
      continue;
    ++count;
  }
  return count;
}
