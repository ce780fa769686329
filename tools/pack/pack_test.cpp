// Runs the built kestrix-pack on packages made from the built updater.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "package/archive.h"
#include "package/extract.h"

namespace {

namespace fs = std::filesystem;

const std::string kMarker(kPackageMarker, kPackageMarkerLength);

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The fixed seed gives the same bytes for the same size on every call, drawn from 32 values
// starting at '0'. The fixture's 2097152 bytes are the largest image accepted, and 2097153 is one
// byte too many.
std::string imageBytes(std::size_t size) {
  std::mt19937 generator(5);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>('0' + generator() % 32);
  return bytes;
}

// exitCode stays -1 when the child did not exit normally.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Forks, points the child's stdout and stderr at files in folder and runs KX_PACK with the
// arguments; a failed exec exits 127. The parent waits, reads both files back and removes them.
// They sit in folder, not folder/out, so they never upset the checks that out stays empty.
RunResult runPack(const std::vector<std::string>& arguments, const std::string& folder) {
  const std::string outPath = folder + "/stdout";
  const std::string errPath = folder + "/stderr";
  pid_t child = fork();
  if (child == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(KX_PACK)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(KX_PACK, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  RunResult result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outPath), readFile(errPath)};
  fs::remove(outPath);
  fs::remove(errPath);
  return result;
}

// Entries of a ZIP file in their stored order, with their compression method.
std::vector<std::pair<std::string, int>> listEntries(const std::string& archive) {
  std::vector<std::pair<std::string, int>> entries;
  unzFile zip = unzOpen(archive.c_str());
  if (zip == nullptr) return entries;
  for (int at = unzGoToFirstFile(zip); at == UNZ_OK; at = unzGoToNextFile(zip)) {
    char name[257] = {};
    unz_file_info info{};
    unzGetCurrentFileInfo(zip, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0);
    entries.emplace_back(name, static_cast<int>(info.compression_method));
  }
  unzClose(zip);
  return entries;
}

// readArchiveEntry is called first with no buffer to learn the size, then again to fill it. The
// two marker strings match no expected contents, so a failed read shows up as a mismatch.
std::string entryContents(const std::string& archive, const std::string& name) {
  std::uint64_t size = 0;
  if (!readArchiveEntry(archive.c_str(), name.c_str(), nullptr, &size)) return "<missing>";
  std::string contents(size, '\0');
  if (!readArchiveEntry(archive.c_str(), name.c_str(), contents.data(), &size)) return "<unreadable>";
  return contents;
}

// Each test gets a fresh folder under /tmp holding a copy of the built updater, the 2 MiB image,
// the application tree under app/ and an empty out/ folder; TearDown removes all of it.
class PackTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the template in place, so it must be a writable array.
    char name[] = "/tmp/pack-test-XXXXXX";
    folder = mkdtemp(name);
    updater = folder + "/kestrix-update";
    writeFile(updater, readFile(KX_UPDATER));
    // The copy is made executable, and a package built from it must carry the same 0755 mode.
    chmod(updater.c_str(), 0755);
    writeFile(folder + "/image.bin", image);
    for (const auto& [file, contents] : application) writeFile(folder + "/app/" + file, contents);
    fs::create_directories(folder + "/out");
  }
  void TearDown() override { fs::remove_all(folder); }

  // The version is given in lower case so the tests see it stored upper-cased; --type is left out
  // so cases can append it.
  std::vector<std::string> buildArguments(const std::string& output) const {
    return {"build", "--updater", updater, "--image", folder + "/image.bin", "--version", "1234abcd",
            "--app", folder + "/app", "-o", output};
  }

  // The archive of a package, as a file of its own.
  std::string archiveOf(const std::string& package) const {
    // Copying the bytes after the offset into a file of their own lets minizip read the archive,
    // whose offsets count from its own first byte. With no package the offset is 0 and the file is
    // empty, so listing it gives nothing.
    std::string bytes = readFile(package);
    std::uint32_t offset = findPackageOffset(reinterpret_cast<const unsigned char*>(bytes.data()),
                                             static_cast<std::uint32_t>(bytes.size()));
    std::string archive = folder + "/archive.zip";
    writeFile(archive, offset == 0 ? "" : bytes.substr(offset));
    return archive;
  }

  // A package whose archive the standard zip tool made from the given files.
  std::string packageByZipTool(const std::string& name,
                               const std::map<std::string, std::string>& files) const {
    // Wraps an archive made by the external zip command, not by build, so inspect is checked on
    // archives it did not write; -X leaves out extra file attributes.
    const std::string tree = folder + "/tree";
    fs::remove_all(tree);
    for (const auto& [file, contents] : files) writeFile(tree + "/" + file, contents);
    const std::string zip = folder + "/tool.zip";
    fs::remove(zip);
    std::string command = "cd '" + tree + "' && zip -q -r -X '" + zip + "' .";
    EXPECT_EQ(0, std::system(command.c_str()));
    const std::string package = folder + "/" + name + ".pkg";
    writeFile(package, readFile(KX_UPDATER) + kMarker + readFile(zip));
    return package;
  }

  std::string folder;
  std::string updater;
  const std::string image = imageBytes(2097152);
  const std::map<std::string, std::string> application = {
      {"Kestrix", "#!/bin/sh\necho Kestrix\n"},
      {".bin/KXGUI", "#!/bin/sh\necho KXGUI\n"},
      {".bin/.locale/de/LC_MESSAGES/KXGUI.mo", "German catalogue"},
      {".bin/.locale/pl/LC_MESSAGES/KXGUI.mo", "Polish catalogue"},
  };
};

TEST_F(PackTest, BuildsAPackageThatInspectAccepts) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string typeLine;
  };
  const Case cases[] = {
      {"without a type", {}, "type: none\n"},
      {"with a type", {"--type", "TFAB"}, "type: TF AB\n"},
  };
  // Folder entries are stored with method 0 and appear once, ahead of the first file below them,
  // so "DATA/.bin/.locale/pl/" comes only after the German catalogue.
  const std::vector<std::pair<std::string, int>> commonEntries = {
      {"DATA/", 0},
      {"DATA/Kestrix", Z_DEFLATED},
      {"DATA/.bin/", 0},
      {"DATA/.bin/KXGUI", Z_DEFLATED},
      {"DATA/.bin/.locale/", 0},
      {"DATA/.bin/.locale/de/", 0},
      {"DATA/.bin/.locale/de/LC_MESSAGES/", 0},
      {"DATA/.bin/.locale/de/LC_MESSAGES/KXGUI.mo", Z_DEFLATED},
      {"DATA/.bin/.locale/pl/", 0},
      {"DATA/.bin/.locale/pl/LC_MESSAGES/", 0},
      {"DATA/.bin/.locale/pl/LC_MESSAGES/KXGUI.mo", Z_DEFLATED},
  };
  for (const Case& c : cases) {
    const std::string package = folder + "/out/update.pkg";
    std::vector<std::string> arguments = buildArguments(package);
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    RunResult built = runPack(arguments, folder);
    ASSERT_EQ(0, built.exitCode) << c.name << built.err;

    // The updater as it is, the marker, then the archive; with the updater's mode.
    EXPECT_EQ(0, readFile(package).compare(0, fs::file_size(updater) + 8, readFile(updater) + kMarker))
        << c.name;
    struct stat status {};
    ASSERT_EQ(0, stat(package.c_str(), &status));
    EXPECT_EQ(0755u, status.st_mode & 0777) << c.name;

    // The image is deflated, updver is stored and updtype is deflated when --type is given, then
    // the application entries follow.
    std::vector<std::pair<std::string, int>> expected = {{"KXFwUpdateImg.bin", Z_DEFLATED},
                                                         {"updver", 0}};
    if (!c.extra.empty()) expected.emplace_back("updtype", Z_DEFLATED);
    expected.insert(expected.end(), commonEntries.begin(), commonEntries.end());
    const std::string archive = archiveOf(package);
    EXPECT_EQ(expected, listEntries(archive)) << c.name;
    // EXPECT_TRUE reports a mismatch without printing both 2 MiB strings.
    EXPECT_TRUE(entryContents(archive, "KXFwUpdateImg.bin") == image) << c.name;
    EXPECT_EQ("1234ABCD", entryContents(archive, "updver")) << c.name;
    for (const auto& [file, contents] : application) {
      EXPECT_EQ(contents, entryContents(archive, "DATA/" + file)) << c.name;
    }

    RunResult inspected = runPack({"inspect", package}, folder);
    EXPECT_EQ(0, inspected.exitCode) << c.name << inspected.err;
    EXPECT_EQ("", inspected.err) << c.name;
    // The type "TFAB" is shown as two pairs, "TF AB"; without --type, inspect prints "none".
    EXPECT_NE(std::string::npos, inspected.out.find("version: 1234ABCD\n" + c.typeLine)) << inspected.out;
    EXPECT_NE(std::string::npos, inspected.out.find("\npackage ok\n")) << inspected.out;
    // Removed so the next case starts from an empty out folder.
    fs::remove(package);
  }
}

// The second build runs after the application files are moved 30 hours back and the image 5 hours
// back; equal packages show that no input time stamp reaches the archive.
TEST_F(PackTest, SameInputsGiveTheSameBytes) {
  ASSERT_EQ(0, runPack(buildArguments(folder + "/out/first.pkg"), folder).exitCode);
  // Other time stamps on every input must not change the package.
  for (const auto& entry : fs::recursive_directory_iterator(folder + "/app")) {
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(30));
  }
  fs::last_write_time(folder + "/image.bin", fs::file_time_type::clock::now() - std::chrono::hours(5));
  ASSERT_EQ(0, runPack(buildArguments(folder + "/out/second.pkg"), folder).exitCode);
  EXPECT_TRUE(readFile(folder + "/out/first.pkg") == readFile(folder + "/out/second.pkg"));
}

TEST_F(PackTest, RefusesBadInputsAndWritesNothing) {
  // A complete package, written outside out/, later serves as an updater that already carries one.
  ASSERT_EQ(0, runPack(buildArguments(folder + "/packaged-updater"), folder).exitCode);
  writeFile(folder + "/empty.bin", "");
  writeFile(folder + "/large.bin", imageBytes(2097153));
  writeFile(folder + "/no-marker", "an executable without the marker");
  // app-empty-file has an empty Kestrix and app-missing-file lacks the Polish catalogue; both hold
  // the other application files.
  writeFile(folder + "/app-empty-file/Kestrix", "");
  writeFile(folder + "/app-missing-file/Kestrix", "#!/bin/sh\n");
  for (const auto& [file, contents] : application) {
    if (file != "Kestrix") writeFile(folder + "/app-empty-file/" + file, contents);
    if (file != ".bin/.locale/pl/LC_MESSAGES/KXGUI.mo") writeFile(folder + "/app-missing-file/" + file, contents);
  }

  struct Case {
    const char* name;
    std::string option;  // the option whose value is replaced
    std::string value;
    std::string message;
  };
  // Each case replaces the value of one option, or appends the option when buildArguments lacks
  // it, as with --type. "output folder missing" fails when the scratch archive cannot be made
  // beside the output, and that message also begins "cannot write".
  const Case cases[] = {
      {"empty image", "--image", folder + "/empty.bin", "is empty"},
      {"image larger than 2 MiB", "--image", folder + "/large.bin", "is larger than 2 MiB"},
      {"missing image", "--image", folder + "/missing.bin", "cannot read image"},
      {"version of 7 digits", "--version", "1234ABC", "version must be 8 hexadecimal digits"},
      {"version of 9 digits", "--version", "1234ABCDE", "version must be 8 hexadecimal digits"},
      {"version with a non-hexadecimal digit", "--version", "1234ABCG", "8 hexadecimal digits"},
      {"type of 3 characters", "--type", "TFA", "type must be 4 characters"},
      {"type of 5 characters", "--type", "TFABC", "type must be 4 characters"},
      {"missing application file", "--app", folder + "/app-missing-file",
       "missing application file " + folder + "/app-missing-file/.bin/.locale/pl/LC_MESSAGES/KXGUI.mo"},
      {"empty application file", "--app", folder + "/app-empty-file", "Kestrix is empty"},
      {"updater that already carries a package", "--updater", folder + "/packaged-updater",
       "already carries a package"},
      {"updater without the marker", "--updater", folder + "/no-marker", "holds no package marker"},
      {"output folder missing", "-o", folder + "/nowhere/update.pkg", "cannot write"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = buildArguments(folder + "/out/update.pkg");
    auto option = std::find(arguments.begin(), arguments.end(), c.option);
    if (option == arguments.end()) {
      arguments.insert(arguments.end(), {c.option, c.value});
    } else {
      *(option + 1) = c.value;
    }
    RunResult result = runPack(arguments, folder);
    EXPECT_EQ(1, result.exitCode) << c.name;
    // Exactly one line on stderr. Because the scratch archive and the temporary package are made
    // beside out/update.pkg, an empty out folder also shows none of them was left behind.
    EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << c.name << result.err;
    EXPECT_NE(std::string::npos, result.err.find(c.message)) << c.name << result.err;
    EXPECT_TRUE(fs::is_empty(folder + "/out")) << c.name;
  }
}

TEST_F(PackTest, UsageErrors) {
  // No arguments, inspect without a path, an unknown command, a build missing required options, an
  // unknown option and an option without its value must each exit with 2 and print the usage.
  const std::vector<std::string> cases[] = {
      {},
      {"inspect"},
      {"unpack", "x"},
      {"build", "--updater", updater},
      {"build", "--updater", updater, "--colour", "red"},
      {"build", "--updater"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    RunResult result = runPack(arguments, folder);
    EXPECT_EQ(2, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("usage: kestrix-pack build")) << result.err;
  }
}

// Both go to stdout with exit 0 and nothing on stderr.
TEST_F(PackTest, HelpAndVersionGoToStandardOutput) {
  struct Case {
    const char* option;
    const char* expectedStart;
  };
  const Case cases[] = {
      {"--help", "usage: kestrix-pack build"},
      {"--version", "kestrix-pack " KX_VERSION "\n"},
  };
  for (const Case& c : cases) {
    RunResult result = runPack({c.option}, folder);
    EXPECT_EQ(0, result.exitCode) << c.option;
    EXPECT_EQ(0U, result.out.find(c.expectedStart)) << c.option << ": " << result.out;
    EXPECT_EQ("", result.err) << c.option;
  }
}

TEST_F(PackTest, InspectFindsFaults) {
  const std::string good = folder + "/good.pkg";
  ASSERT_EQ(0, runPack(buildArguments(good), folder).exitCode);
  const std::string goodBytes = readFile(good);
  // The archive begins right after the updater and the marker.
  const std::size_t archiveStart = readFile(KX_UPDATER).size() + kMarker.size();

  // Dropping the last 1000 bytes removes the end-of-central-directory record at the archive's end.
  writeFile(folder + "/cut.pkg", goodBytes.substr(0, goodBytes.size() - 1000));
  // The image is the first entry: its data follows the 30-byte local header,
  // its name and its extra field.
  std::string damaged = goodBytes;
  // In a ZIP local file header the name length is at byte 26 and the extra field length at byte
  // 28. Only their low bytes are read, which holds while both stay under 256.
  std::size_t nameLength = static_cast<unsigned char>(damaged[archiveStart + 26]);
  std::size_t extraLength = static_cast<unsigned char>(damaged[archiveStart + 28]);
  // Flipping one bit 5000 bytes into the image's deflated data must be caught by the size or
  // CRC-32 check.
  damaged[archiveStart + 30 + nameLength + extraLength + 5000] ^= 0x10;
  writeFile(folder + "/damaged.pkg", damaged);

  // A full set of entries for packages made by the zip tool; without and with each derive one
  // faulty variant from it.
  std::map<std::string, std::string> complete = {{"KXFwUpdateImg.bin", image}, {"updver", "89ABCDEF"}};
  for (const auto& [file, contents] : application) complete["DATA/" + file] = contents;
  auto without = [&](const std::string& name) {
    std::map<std::string, std::string> files = complete;
    files.erase(name);
    return files;
  };
  auto with = [&](const std::string& name, const std::string& contents) {
    std::map<std::string, std::string> files = complete;
    files[name] = contents;
    return files;
  };

  struct Case {
    const char* name;
    std::string package;
    std::string fault;  // empty: the package is sound
  };
  // A sound package from the zip tool must pass; the updater alone holds the marker but no package
  // behind it.
  const Case cases[] = {
      {"package made by the zip tool", packageByZipTool("complete", complete), ""},
      {"the updater alone", KX_UPDATER, "no package in"},
      {"missing file", folder + "/missing.pkg", "cannot read"},
      {"package cut short", folder + "/cut.pkg", "damaged archive"},
      {"image data damaged", folder + "/damaged.pkg",
       "entry KXFwUpdateImg.bin: data does not match its size or CRC-32"},
      {"version missing", packageByZipTool("no-version", without("updver")), "required entry updver is missing"},
      {"version of 33 bytes", packageByZipTool("long-version", with("updver", std::string(33, '1'))),
       "entry updver holds 33 bytes, outside its limits"},
      {"image missing", packageByZipTool("no-image", without("KXFwUpdateImg.bin")),
       "required entry KXFwUpdateImg.bin is missing"},
      {"image larger than 2 MiB", packageByZipTool("large-image", with("KXFwUpdateImg.bin", imageBytes(2097153))),
       "entry KXFwUpdateImg.bin holds 2097153 bytes"},
      {"empty image", packageByZipTool("empty-image", with("KXFwUpdateImg.bin", "")),
       "entry KXFwUpdateImg.bin holds 0 bytes"},
      {"application file missing", packageByZipTool("no-gui", without("DATA/.bin/KXGUI")),
       "required entry DATA/.bin/KXGUI is missing"},
  };
  for (const Case& c : cases) {
    RunResult result = runPack({"inspect", c.package}, folder);
    // Sound packages exit 0 with an empty stderr; faulty ones exit 1 with the fault after
    // "kestrix-pack: ".
    EXPECT_EQ(c.fault.empty() ? 0 : 1, result.exitCode) << c.name << result.err;
    if (c.fault.empty()) {
      EXPECT_EQ("", result.err) << c.name;
    } else {
      EXPECT_NE(std::string::npos, result.err.find("kestrix-pack: " + c.fault)) << c.name << result.err;
    }
  }
}

}  // namespace
