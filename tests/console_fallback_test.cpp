// The updater without its GUI toolkit: a machine without GTK+ 2 (the library
// hidden in a private mount namespace) or a GUI run without a display. Each
// run updates as a console run does, and the built updater needs none of the
// toolkit's libraries to start.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/run_support.h"

namespace {

constexpr const char* kGtkLibrary = "libgtk-x11-2.0.so.0";
// The progress of a 100000-byte image: two chunks.
const std::vector<unsigned> kTwoChunkProgress = {0, 65, 100};

// The file the dynamic loader finds for the library, or "".
std::string gtkLibraryPath() {
  void* library = dlopen(kGtkLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return "";
  link_map* map = nullptr;
  std::string path;
  // Left loaded: what the toolkit allocated when it was loaded stays reachable.
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
  return path;
}

// Runs the updater with /dev/null mounted over the library, so that it cannot be loaded.
std::vector<std::string> withoutGtk(const std::string& library) {
  return {"unshare", "-m", "sh", "-c", "mount --bind /dev/null \"$0\" || exit 125\nexec \"$@\"",
          library};
}

struct FallbackCase {
  std::string name;
  bool hideGtk;
  bool unsetDisplay;
  std::vector<std::string> arguments;
};

void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.name; }

class ConsoleFallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(ConsoleFallback, UpdatesAndReportsOnTheConsole) {
  const FallbackCase& c = GetParam();
  const std::string library = gtkLibraryPath();
  ASSERT_FALSE(library.empty()) << "GTK+ 2 is needed on the test machine";
  const std::string package = makePackage(makeScratchDirectory(c.name), {});
  ASSERT_FALSE(package.empty());
  const Home home = makeHome(c.name);

  std::vector<std::string> wrapper;
  if (c.hideGtk) wrapper = withoutGtk(library);
  if (c.unsetDisplay) wrapper.insert(wrapper.end(), {"env", "-u", "DISPLAY"});
  const RunResult run = runUpdater({.updater = package,
                                    .tokenOptions = {"--no-types"},
                                    .wrapper = wrapper,
                                    .arguments = c.arguments,
                                    .home = home.path});

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output, consoleOutput(kTwoChunkProgress, true, kSuccessText));
  EXPECT_TRUE(run.image == paddedImage(100000)) << "the token holds another image";
  EXPECT_EQ(readFile(home.installDirectory + "/kestrix.cfg"), "FWVER = 5F000000\n");
  EXPECT_EQ(run.killall, (std::vector<std::string>{"KXGUI", "Kestrix"}));
  EXPECT_FALSE(waitForRelaunch(home.installDirectory).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ConsoleFallback,
                         testing::Values(
                             FallbackCase{"ConsoleWithoutGtk", true, false, {"--nogui"}},
                             FallbackCase{"GuiWithoutGtk", true, false, {}},
                             FallbackCase{"GuiWithoutDisplay", false, true, {}},
                             FallbackCase{"GuiWithoutGtkOrDisplay", true, true, {"--checkfwver"}}),
                         caseName<testing::TestParamInfo<FallbackCase>>);

// The libraries the built updater names as needed, from its dynamic section.
std::set<std::string> neededLibraries(const std::string& binary) {
  std::set<std::string> needed;
  FILE* dynamic = popen(("readelf -d '" + binary + "'").c_str(), "r");
  if (dynamic == nullptr) return needed;
  char line[512];
  while (std::fgets(line, sizeof line, dynamic) != nullptr) {
    const std::string text = line;
    const std::size_t open = text.find("(NEEDED)");
    const std::size_t start = text.find('[');
    const std::size_t end = text.find(']');
    if (open != std::string::npos && start != std::string::npos && end > start) {
      needed.insert(text.substr(start + 1, end - start - 1));
    }
  }
  pclose(dynamic);
  return needed;
}

TEST(ConsoleFallback, TheUpdaterNeedsNoToolkitLibrary) {
  const std::set<std::string> allowed = {"libc.so.6", "libstdc++.so.6", "libgcc_s.so.1",
                                         "libm.so.6", "libz.so.1"};
  const std::set<std::string> needed = neededLibraries(KX_UPDATER);
  EXPECT_TRUE(needed.count("libc.so.6") == 1) << "readelf listed nothing";
  for (const std::string& library : needed) {
    // The sanitizer build's runtimes are the build's, not the updater's.
    const bool sanitizerRuntime = library.rfind("libasan", 0) == 0 || library.rfind("libubsan", 0) == 0;
    EXPECT_TRUE(allowed.count(library) == 1 || sanitizerRuntime) << "the updater needs " << library;
  }
}

}  // namespace
