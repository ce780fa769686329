#pragma once

#include <vector>

// Test replacement for waitMilliseconds: records each wait and returns at once.
// Link wait_recorder instead of wait into a test binary to use it.
std::vector<unsigned>& recordedWaits();
