#pragma once

// Reads the token's version record. version (at least 9 bytes) receives the
// version as 8 upper-case hexadecimal digits, only on success; both device type
// codes (3 bytes each) are emptied first and filled when the token reports them.
bool queryFirmwareVersion(char* version, char* firstType, char* secondType);
