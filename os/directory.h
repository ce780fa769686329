#pragma once

#include <dirent.h>

#include <memory>

// A directory stream opened by opendir, closed when it goes out of scope.
struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using OpenDirectory = std::unique_ptr<DIR, DirectoryCloser>;
