// kestrix-pack: makes update packages from the updater, a firmware image and
// the desktop application, and inspects them.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/pack/build.h"
#include "tools/pack/verify.h"

namespace {

constexpr const char* kUsage =
    "usage: kestrix-pack build --updater FILE --image FILE --version HEX8 [--type AABB] "
    "--app DIR -o OUT\n"
    "       kestrix-pack inspect PKG\n"
    "       kestrix-pack --help | --version\n";

// Usage errors exit with 2 and repeat the usage text on stderr, apart from a build or inspect
// failure, which exits with 1.
int usageError(const std::string& problem) {
  std::fprintf(stderr, "kestrix-pack: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

// Fills inputs from "--name value" pairs; false with the problem in problem.
bool parseBuildOptions(int argc, char** argv, PackageInputs* inputs, std::string* problem) {
  struct Option {
    const char* name;
    std::string* value;
  };
  // Each option name points at the PackageInputs field its value fills.
  const Option options[] = {
      {"--updater", &inputs->updaterPath},      {"--image", &inputs->imagePath},
      {"--version", &inputs->version},          {"--type", &inputs->type},
      {"--app", &inputs->applicationDirectory}, {"-o", &inputs->outputPath}};
  // Options are read as name-value pairs from argv[2], after "build". A repeated option keeps its
  // last value, and an unknown name is reported before a missing value, so "--colour red" fails as
  // unknown.
  for (int i = 2; i < argc; i += 2) {
    const Option* match = nullptr;
    for (const Option& option : options) {
      if (std::strcmp(argv[i], option.name) == 0) match = &option;
    }
    if (match == nullptr) {
      *problem = std::string("unknown option ") + argv[i];
      return false;
    }
    if (i + 1 >= argc) {
      *problem = std::string("option ") + argv[i] + " needs a value";
      return false;
    }
    *match->value = argv[i + 1];
  }
  // Every option except --type must end up non-empty, so an explicit empty value counts as
  // missing.
  for (const Option& option : options) {
    bool optional = option.value == &inputs->type;
    if (!optional && option.value->empty()) {
      *problem = std::string("option ") + option.name + " is required";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // --help and --version count only as the sole argument; anything else falls through to the usage
  // error.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kestrix-pack %s\n", KX_VERSION);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "build") == 0) {
    PackageInputs inputs;
    std::string problem;
    if (!parseBuildOptions(argc, argv, &inputs, &problem)) return usageError(problem);
    if (!buildPackage(inputs, &problem)) {
      std::fprintf(stderr, "kestrix-pack: %s\n", problem.c_str());
      return 1;
    }
    return 0;
  }
  // inspect takes exactly one package path, and its result alone sets the exit code.
  if (argc == 3 && std::strcmp(argv[1], "inspect") == 0) {
    return inspectPackage(argv[2], stdout, stderr) ? 0 : 1;
  }
  return usageError("expected \"build\" or \"inspect PKG\"");
}
