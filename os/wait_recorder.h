#pragma once

#include <vector>

// Test replacement for waitMilliseconds: records each wait and returns at once.
// Link the kx_wait_recorder object library into a test binary to use it.
std::vector<unsigned>& recordedWaits();
