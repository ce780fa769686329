#pragma once

#include <string>

// Reads a regular file whole. False when it is missing, not a regular file or
// unreadable.
bool readFileContents(const std::string& path, std::string* contents);

// A new file made from "<prefix>.XXXXXX", removed when it goes out of scope
// unless it was renamed onto its final path.
struct ScratchFile {
  std::string path;
  int fd = -1;

  explicit ScratchFile(const std::string& prefix);
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  bool created() const { return !path.empty(); }
  // Writes all bytes; false on an error.
  bool write(const std::string& bytes);
  // Closes the descriptor; false when close reports an error.
  bool close();
  // Closes the file and renames it to finalPath; afterwards it is no longer removed.
  bool renameTo(const std::string& finalPath);
};
