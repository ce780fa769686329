#include "tools/pack/files.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "app/file_descriptor.h"

bool readFileContents(const std::string& path, std::string* contents) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

ScratchFile::ScratchFile(const std::string& prefix) {
  std::vector<char> name(prefix.begin(), prefix.end());
  for (char c : std::string(".XXXXXX")) name.push_back(c);
  name.push_back('\0');
  fd = mkstemp(name.data());
  if (fd >= 0) path = name.data();
}

ScratchFile::~ScratchFile() {
  if (fd >= 0) ::close(fd);
  if (created()) unlink(path.c_str());
}

bool ScratchFile::write(const std::string& bytes) {
  return writeWhole(fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool ScratchFile::close() {
  int result = ::close(fd);
  fd = -1;
  return result == 0;
}

bool ScratchFile::renameTo(const std::string& finalPath) {
  if (fd >= 0 && !close()) return false;
  if (std::rename(path.c_str(), finalPath.c_str()) != 0) return false;
  path.clear();
  return true;
}
