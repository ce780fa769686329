#pragma once

#include <cstdint>
#include <vector>

// Test replacement for the progress display: setProgress records each value
// and shows nothing. Link progress_recorder.cpp instead of the ui library.
std::vector<std::uint64_t>& recordedProgress();
