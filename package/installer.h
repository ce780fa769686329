#pragma once

// Installs the desktop application's four files from the archive into the
// install directory (no trailing "/"). All or nothing: true when all four new
// files are in place with their modes; on false the previous files are as
// they were, contents and modes, and nothing of the new release is left.
bool installApplication(const char* archivePath, const char* installDirectory);
