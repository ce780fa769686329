#pragma once

#include <cstdint>
#include <vector>

// Test replacement for the progress display: setProgress records each value
// and shows nothing. Link the kx_progress_recorder object library to use it.
std::vector<std::uint64_t>& recordedProgress();
