// The updater's package functions beside their plain baselines:
// findPackageOffset against memmem (called twice, for the second occurrence),
// and readArchiveEntry of the 2 MiB image entry against a plain minizip read.
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "package/archive.h"
#include "package/extract.h"
#include "package/layout.h"
#include "os/temporary_file.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kImageSize = 2 * kMiB;

using Bytes = std::vector<unsigned char>;

// Deterministic bytes that deflate cannot shrink.
Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (unsigned char& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(seed >> 24);
  }
  return bytes;
}

// Bytes that deflate shrinks to about half, as it does firmware code: each
// byte one of 16 values.
Bytes compressibleBytes(std::size_t size) {
  Bytes bytes(size);
  std::uint32_t seed = 7;
  for (unsigned char& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>((seed >> 28) * 17);
  }
  return bytes;
}

Bytes readFileBytes(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// ---- Marker search ----

// What extractPackage searches: an executable, the marker, then a 2 MiB archive.
// executableSize 0 takes the built updater as it is. A larger size tiles the
// updater's bytes (every copy of the marker made unrecognisable) up to that
// size, keeping the marker constant once at its place in the first tile.
Bytes packagedExecutable(std::size_t executableSize) {
  const Bytes updater = readFileBytes(KX_UPDATER);
  Bytes mangled = updater;
  std::size_t markerAt = 0;
  for (std::size_t i = 0; i + kPackageMarkerLength <= mangled.size(); ++i) {
    if (std::memcmp(&mangled[i], kPackageMarker, kPackageMarkerLength) == 0) {
      if (markerAt == 0) markerAt = i;
      mangled[i] = 'k';
    }
  }

  Bytes buffer = executableSize == 0 ? updater : Bytes{};
  while (buffer.size() < executableSize) {
    const std::size_t count = std::min(mangled.size(), executableSize - buffer.size());
    buffer.insert(buffer.end(), mangled.begin(), mangled.begin() + static_cast<long>(count));
  }
  if (executableSize != 0) buffer[markerAt] = static_cast<unsigned char>(kPackageMarker[0]);

  buffer.insert(buffer.end(), kPackageMarker, kPackageMarker + kPackageMarkerLength);
  const Bytes archive = randomBytes(kImageSize, 1);
  buffer.insert(buffer.end(), archive.begin(), archive.end());
  return buffer;
}

// The baseline: the library's substring search, once for each occurrence.
std::uint32_t memmemSecondMarker(const unsigned char* buffer, std::size_t size) {
  const void* first = memmem(buffer, size, kPackageMarker, kPackageMarkerLength);
  if (first == nullptr) return 0;
  const auto* from = static_cast<const unsigned char*>(first) + kPackageMarkerLength;
  const void* second =
      memmem(from, size - static_cast<std::size_t>(from - buffer), kPackageMarker, kPackageMarkerLength);
  if (second == nullptr) return 0;
  return static_cast<std::uint32_t>(static_cast<const unsigned char*>(second) - buffer +
                                    kPackageMarkerLength);
}

// Not an executable: a 4 MiB run of the marker's first byte between the two
// markers, the input on which a search that stops at each first-byte match
// does the most work.
Bytes firstByteRun() {
  Bytes buffer(4 * kMiB, static_cast<unsigned char>(kPackageMarker[0]));
  std::memcpy(&buffer[1000], kPackageMarker, kPackageMarkerLength);
  std::memcpy(&buffer[buffer.size() - 1000], kPackageMarker, kPackageMarkerLength);
  return buffer;
}

struct SearchInput {
  const char* name;
  Bytes (*make)();
};

const SearchInput kSearchInputs[] = {
    {"updater", [] { return packagedExecutable(0); }},
    {"executable32MiB", [] { return packagedExecutable(32 * kMiB); }},
    {"firstByteRun4MiB", firstByteRun},
};

using Search = std::uint32_t (*)(const unsigned char*, std::size_t);

std::uint32_t findMarker(const unsigned char* buffer, std::size_t size) {
  return findPackageOffset(buffer, static_cast<std::uint32_t>(size));
}

void runMarkerSearch(benchmark::State& state, Bytes (*make)(), Search search) {
  const Bytes buffer = make();
  const auto size = static_cast<std::uint32_t>(buffer.size());
  const std::uint32_t expected = memmemSecondMarker(buffer.data(), size);
  if (findMarker(buffer.data(), size) != expected || expected == 0) {
    state.SkipWithError("the two searches disagree");
    return;
  }
  for (auto _ : state) {
    std::uint32_t offset = search(buffer.data(), size);
    benchmark::DoNotOptimize(offset);
  }
  // The bytes scanned: the executable part and the marker.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * expected);
}

void registerMarkerSearches() {
  for (const SearchInput& input : kSearchInputs) {
    benchmark::RegisterBenchmark((std::string("findPackageOffset/") + input.name).c_str(),
                                 runMarkerSearch, input.make, findMarker)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("memmemTwice/") + input.name).c_str(),
                                 runMarkerSearch, input.make, memmemSecondMarker)
        ->Unit(benchmark::kMicrosecond);
  }
}

// ---- Archive entry read ----

// A ZIP archive in a temporary file with the image deflated at the level the
// package tool uses; removed when the benchmark ends.
struct ImageArchive {
  TemporaryFile file;
  std::string path;  // empty until the archive is complete
  explicit ImageArchive(const Bytes& image) {
    if (!file.create("/tmp/kx-bench-") || !file.file.close()) return;
    zipFile zip = zipOpen(file.path, APPEND_STATUS_CREATE);
    zip_fileinfo info{};
    bool written = zip != nullptr &&
                   zipOpenNewFileInZip(zip, kImageEntry, &info, nullptr, 0, nullptr, 0, nullptr,
                                       Z_DEFLATED, Z_BEST_COMPRESSION) == ZIP_OK &&
                   zipWriteInFileInZip(zip, image.data(), static_cast<unsigned>(image.size())) ==
                       ZIP_OK &&
                   zipCloseFileInZip(zip) == ZIP_OK;
    if (zip != nullptr && zipClose(zip, nullptr) != ZIP_OK) written = false;
    if (written) path = file.path;
  }
};

const ImageArchive& imageArchive(bool compressible) {
  static const ImageArchive randomImage(randomBytes(kImageSize, 2));
  static const ImageArchive compressibleImage(compressibleBytes(kImageSize));
  return compressible ? compressibleImage : randomImage;
}

// As the update sequence reads the image: a size query, then the read.
bool readImageAsUpdater(const char* path, unsigned char* buffer) {
  std::uint64_t size = 0;
  if (!readArchiveEntry(path, kImageEntry, nullptr, &size) || size != kImageSize) return false;
  return readArchiveEntry(path, kImageEntry, buffer, &size);
}

// The baseline: the library's calls with nothing around them.
bool readImagePlainMinizip(const char* path, unsigned char* buffer) {
  unzFile zip = unzOpen(path);
  if (zip == nullptr) return false;
  int got = 0;
  if (unzLocateFile(zip, kImageEntry, 0) == UNZ_OK && unzOpenCurrentFile(zip) == UNZ_OK) {
    got = unzReadCurrentFile(zip, buffer, kImageSize);
    unzCloseCurrentFile(zip);
  }
  unzClose(zip);
  return got == static_cast<int>(kImageSize);
}

using ImageRead = bool (*)(const char*, unsigned char*);

void runImageRead(benchmark::State& state, bool compressible, ImageRead read) {
  const ImageArchive& archive = imageArchive(compressible);
  Bytes buffer(kImageSize);
  if (archive.path.empty() || !read(archive.path.c_str(), buffer.data())) {
    state.SkipWithError("the image cannot be read");
    return;
  }
  for (auto _ : state) {
    bool imageRead = read(archive.path.c_str(), buffer.data());
    benchmark::DoNotOptimize(imageRead);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}

// Random image data deflate leaves in raw blocks; compressible data it inflates.
void registerImageReads() {
  for (bool compressible : {false, true}) {
    const std::string data = compressible ? "/compressible" : "/random";
    benchmark::RegisterBenchmark(("readArchiveEntry" + data).c_str(), runImageRead, compressible,
                                 readImageAsUpdater)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("plainMinizipRead" + data).c_str(), runImageRead, compressible,
                                 readImagePlainMinizip)
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  registerMarkerSearches();
  registerImageReads();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
