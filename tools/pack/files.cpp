/*
 * Reads whole files and writes whole strings: readFileContents rejects missing paths and
 * non-regular files before opening and fails on a stream read error, and writeBytes hands the
 * bytes to writeWhole.
 */
#include "tools/pack/files.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "os/file_descriptor.h"

bool readFileContents(const std::string& path, std::string* contents) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool writeBytes(int fd, const std::string& bytes) {
  return writeWhole(fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
