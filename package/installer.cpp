#include "package/installer.h"

bool installApplication(const char*, const char*) { return false; }
