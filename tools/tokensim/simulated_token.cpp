#include "tools/tokensim/simulated_token.h"

#include <scsi/sg.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "os/directory.h"
#include "os/gobject_owner.h"
#include "tools/tokensim/token_model.h"

namespace {

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using OwnedText = std::unique_ptr<gchar, GFree>;

// Other SCSI devices look like a disk.
constexpr const char* kOtherVendor = "ATA     \n";
constexpr const char* kOtherModel = "QEMU HARDDISK   \n";
constexpr int kScsiGenericMajor = 21;

}  // namespace

// One entry of /sys/class/scsi_generic: the SCSI device that holds vendor and
// model, its scsi_generic child, and the /dev node of the same name.
struct SimulatedNode {
  std::string name;
  std::string devicePath;
  std::string genericPath;
};

struct TokenNode {
  SimulatedToken* owner = nullptr;
  SimulatedNode node;
  TokenModel model;
  bool removed = false;
  GObjectOwner<UMockdevIoctlBase> handler;
};

struct SimulatedToken {
  mutable std::mutex mutex;  // the models are driven from umockdev's worker thread
  std::vector<std::unique_ptr<TokenNode>> tokens;  // in listing order
  // Declared last so that it goes first: its worker thread stops before the
  // handlers and models it calls into are released.
  GObjectOwner<UMockdevTestbed> testbed;
};

namespace {

std::string rootDirectory(UMockdevTestbed* testbed) {
  OwnedText root(umockdev_testbed_get_root_dir(testbed));
  return root.get();
}

// Lays the entry out as the kernel does: the class entry links to
// .../0:0:0:N/scsi_generic/<name>, whose "device" link leads back to the SCSI
// device with its vendor and model attributes.
SimulatedNode addScsiGenericNode(UMockdevTestbed* testbed, const std::string& name, int index) {
  std::string n = std::to_string(index);
  std::string lun = "host" + n + "/target" + n + ":0:0/" + n + ":0:0:0";
  SimulatedNode node;
  node.name = name;
  OwnedText device(
      umockdev_testbed_add_device(testbed, "scsi", lun.c_str(), nullptr, nullptr, nullptr));
  node.devicePath = device.get();
  std::string majorMinor = std::to_string(kScsiGenericMajor) + ":" + n;
  std::string deviceName = "/dev/" + name;
  OwnedText generic(umockdev_testbed_add_device(
      testbed, "scsi_generic", (lun + "/scsi_generic/" + name).c_str(), nullptr, "dev",
      majorMinor.c_str(), nullptr, "DEVNAME", deviceName.c_str(), nullptr));
  node.genericPath = generic.get();
  umockdev_testbed_set_attribute_link(testbed, node.genericPath.c_str(), "device",
                                      ("../../../" + n + ":0:0:0").c_str());
  // umockdev does not make the node itself; an empty file stands for it.
  std::string devDirectory = rootDirectory(testbed) + "/dev";
  g_mkdir_with_parents(devDirectory.c_str(), 0755);
  g_file_set_contents((devDirectory + "/" + name).c_str(), "", 0, nullptr);
  return node;
}

// The nodes in the order readdir lists the class directory. That order is the
// file system's (hash order on ext4, creation order on tmpfs), so the roles
// are handed out in it afterwards rather than guessed from the names.
std::vector<SimulatedNode> inListingOrder(UMockdevTestbed* testbed,
                                          const std::vector<SimulatedNode>& nodes) {
  std::vector<SimulatedNode> listed;
  std::string classDirectory = rootDirectory(testbed) + "/sys/class/scsi_generic";
  OpenDirectory directory(opendir(classDirectory.c_str()));
  if (!directory) return listed;
  while (dirent* entry = readdir(directory.get())) {
    auto named = [&](const SimulatedNode& node) { return node.name == entry->d_name; };
    auto found = std::find_if(nodes.begin(), nodes.end(), named);
    if (found != nodes.end()) listed.push_back(*found);
  }
  return listed;
}

void describeDevice(UMockdevTestbed* testbed, const SimulatedNode& node, const char* vendor,
                    const char* model) {
  umockdev_testbed_set_attribute(testbed, node.devicePath.c_str(), "vendor", vendor);
  if (model) umockdev_testbed_set_attribute(testbed, node.devicePath.c_str(), "model", model);
}

void removeNode(UMockdevTestbed* testbed, const SimulatedNode& node) {
  umockdev_testbed_remove_device(testbed, node.genericPath.c_str());
  unlink((rootDirectory(testbed) + "/dev/" + node.name).c_str());
}

// The client's sg_io_hdr and the buffers it points to, copied into this
// process; what is changed here is written back when the ioctl completes.
struct ResolvedRequest {
  GObjectOwner<UMockdevIoctlData> header;
  GObjectOwner<UMockdevIoctlData> block;
  GObjectOwner<UMockdevIoctlData> data;
  GObjectOwner<UMockdevIoctlData> sense;

  sg_io_hdr* fields() const { return reinterpret_cast<sg_io_hdr*>(header->data); }
};

// false, with the errno for the client in *error, when the request cannot be carried.
bool resolveRequest(UMockdevIoctlClient* client, ResolvedRequest* request, int* error) {
  *error = EFAULT;
  UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
  request->header.reset(umockdev_ioctl_data_resolve(argument, 0, sizeof(sg_io_hdr), nullptr));
  if (!request->header) return false;
  sg_io_hdr* fields = request->fields();
  if (fields->interface_id != 'S') {
    *error = ENOSYS;
    return false;
  }
  if (fields->iovec_count != 0) {
    *error = EINVAL;
    return false;
  }
  UMockdevIoctlData* header = request->header.get();
  request->block.reset(
      umockdev_ioctl_data_resolve(header, offsetof(sg_io_hdr, cmdp), fields->cmd_len, nullptr));
  if (!request->block) return false;
  if (fields->dxfer_len > 0) {
    request->data.reset(umockdev_ioctl_data_resolve(header, offsetof(sg_io_hdr, dxferp),
                                                    fields->dxfer_len, nullptr));
    if (!request->data) return false;
  }
  if (fields->mx_sb_len > 0 && fields->sbp) {
    request->sense.reset(
        umockdev_ioctl_data_resolve(header, offsetof(sg_io_hdr, sbp), fields->mx_sb_len, nullptr));
  }
  return true;
}

void writeBackAnswer(const ResolvedRequest& request, const ScsiAnswer& answer) {
  sg_io_hdr* fields = request.fields();
  fields->status = answer.status;
  fields->masked_status = static_cast<unsigned char>(answer.status >> 1);
  fields->host_status = answer.hostStatus;
  fields->driver_status = answer.driverStatus;
  fields->resid = answer.resid;
  fields->sb_len_wr = 0;
  if (request.sense && !answer.sense.empty()) {
    std::size_t length = std::min<std::size_t>(answer.sense.size(), fields->mx_sb_len);
    std::copy_n(answer.sense.begin(), length, request.sense->data);
    fields->sb_len_wr = static_cast<unsigned char>(length);
  }
  bool abnormal =
      answer.status != kStatusGood || answer.hostStatus != 0 || answer.driverStatus != 0;
  fields->info = abnormal ? SG_INFO_CHECK : SG_INFO_OK;
  fields->duration = 1;
}

// Appends what the token saw to the live log as it happens, so that a test can
// act at a chosen point of a run; then holds an image write as long as asked.
void reportLive(const TokenConfig& config, const std::vector<std::string>& lines) {
  if (!config.liveLogPath.empty()) {
    std::FILE* log = std::fopen(config.liveLogPath.c_str(), "a");
    if (log != nullptr) {
      for (const std::string& line : lines) std::fprintf(log, "%s\n", line.c_str());
      (void)std::fclose(log);
    }
  }
  const bool imageWrite = !lines.empty() && lines.front().rfind("chunk ", 0) == 0;
  if (imageWrite && config.chunkHoldMilliseconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(config.chunkHoldMilliseconds));
  }
}

ScsiAnswer answerRequest(TokenNode* token, const ResolvedRequest& request,
                         std::vector<std::string>* newLines) {
  sg_io_hdr* fields = request.fields();
  std::span<const unsigned char> block(request.block->data, fields->cmd_len);
  std::span<unsigned char> data;
  if (request.data) data = std::span<unsigned char>(request.data->data, fields->dxfer_len);
  std::lock_guard<std::mutex> lock(token->owner->mutex);
  const std::vector<std::string>& seen = token->model.record.commands;
  const std::size_t linesBefore = seen.size();
  ScsiAnswer answer = answerScsiRequest(token->model, fields->dxfer_direction, block, data);
  newLines->assign(seen.begin() + static_cast<std::ptrdiff_t>(linesBefore), seen.end());
  // An unplugged token stays listed until a request meets it; it is gone from
  // sysfs and /dev before the client learns that request's outcome, so that
  // the client cannot find it again.
  if (token->model.removed && !token->removed) {
    removeNode(token->owner->testbed.get(), token->node);
    token->removed = true;
  }
  return answer;
}

// Runs on umockdev's worker thread for every ioctl on a token's node.
gboolean answerIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
  auto* token = static_cast<TokenNode*>(userData);
  if (umockdev_ioctl_client_get_request(client) != SG_IO) {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
  ResolvedRequest request;
  int error = 0;
  if (!resolveRequest(client, &request, &error)) {
    umockdev_ioctl_client_complete(client, -1, error);
    return TRUE;
  }
  std::vector<std::string> newLines;
  ScsiAnswer answer = answerRequest(token, request, &newLines);
  reportLive(token->model.config, newLines);
  if (answer.ioctlResult == 0) writeBackAnswer(request, answer);
  umockdev_ioctl_client_complete(client, answer.ioctlResult, answer.ioctlErrno);
  return TRUE;
}

bool attachToken(SimulatedToken* simulated, const SimulatedNode& node, const TokenConfig& config) {
  auto token = std::make_unique<TokenNode>();
  token->owner = simulated;
  token->node = node;
  token->model = makeTokenModel(config);
  token->handler.reset(umockdev_ioctl_base_new());
  g_signal_connect(token->handler.get(), "handle-ioctl", G_CALLBACK(answerIoctl), token.get());
  describeDevice(simulated->testbed.get(), node, config.vendorAttribute.c_str(),
                 config.modelAttributeMissing ? nullptr : config.modelAttribute.c_str());
  GError* error = nullptr;
  bool attached = umockdev_testbed_attach_ioctl(
      simulated->testbed.get(), ("/dev/" + node.name).c_str(), token->handler.get(), &error);
  if (!attached) {
    std::fprintf(stderr, "simulated token: cannot answer %s: %s\n", node.name.c_str(),
                 error->message);
    g_error_free(error);
    return false;
  }
  simulated->tokens.push_back(std::move(token));
  return true;
}

}  // namespace

SimulatedToken* startSimulatedToken(const TokenConfig& config) {
  auto simulated = std::make_unique<SimulatedToken>();
  simulated->testbed.reset(umockdev_testbed_new());
  UMockdevTestbed* testbed = simulated->testbed.get();
  int tokenCount = config.present ? config.tokenCount : 0;
  int total = config.otherDevicesBefore + tokenCount + config.otherDevicesAfter;
  std::vector<SimulatedNode> nodes;
  for (int index = 0; index < total; ++index) {
    nodes.push_back(
        addScsiGenericNode(testbed, config.nodeNamePrefix + std::to_string(index), index));
  }
  std::vector<SimulatedNode> listed = inListingOrder(testbed, nodes);
  if (listed.size() != nodes.size()) return nullptr;
  for (int position = 0; position < total; ++position) {
    const SimulatedNode& node = listed[static_cast<std::size_t>(position)];
    bool isToken =
        position >= config.otherDevicesBefore && position < config.otherDevicesBefore + tokenCount;
    if (!isToken) {
      describeDevice(testbed, node, kOtherVendor, kOtherModel);
    } else if (!attachToken(simulated.get(), node, config)) {
      return nullptr;
    }
  }
  return simulated.release();
}

void stopSimulatedToken(SimulatedToken* token) { delete token; }

TokenRecord tokenRecord(const SimulatedToken* token, int index) {
  std::lock_guard<std::mutex> lock(token->mutex);
  if (index < 0 || static_cast<std::size_t>(index) >= token->tokens.size()) return {};
  return token->tokens[static_cast<std::size_t>(index)]->model.record;
}

std::vector<std::string> tokenNodeNames(const SimulatedToken* token) {
  std::vector<std::string> names;
  for (const auto& node : token->tokens) names.push_back(node->node.name);
  return names;
}
