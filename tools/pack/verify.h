#pragma once

#include <cstdio>

// Lists every entry of the package at path on out, checks each entry's data
// against its CRC-32 and the required entries against their limits. Each fault
// goes to faults as one line; true when there is none.
bool inspectPackage(const char* path, std::FILE* out, std::FILE* faults);
