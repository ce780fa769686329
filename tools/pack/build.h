#pragma once

#include <string>

// The inputs of "kestrix-pack build". type is empty when not given.
struct PackageInputs {
  std::string updaterPath;
  std::string imagePath;
  std::string version;
  std::string type;
  std::string applicationDirectory;
  std::string outputPath;
};

// Writes the package: the updater, the marker, then a ZIP archive with the
// image, the version, the type when given and the application's files. On a
// refusal or failure, error says why in one line and nothing is written.
bool buildPackage(const PackageInputs& inputs, std::string* error);
