#include "package/installer.h"
