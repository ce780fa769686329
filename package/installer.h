#pragma once

// Installs the desktop application's four files from the archive into the
// install directory (no trailing "/"). True when all four were extracted.
bool installApplication(const char* archivePath, const char* installDirectory);
