#pragma once

#include <cstdint>

// GUI or console face of the progress display; set by runUpdate first thing.
extern bool guiMode;

void startProgress();
void setProgress(std::uint64_t percent);
void finishProgress();
