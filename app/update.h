#pragma once

#include "app/home_owner.h"
#include "app/update_status.h"

// One update run, from the appended package to the token and the install
// directory. installDirectory must outlive the process's use of the settings
// store. quietSuccess is only ever set to true. The settings file and the
// installation are handled as the home's owner.
UpdateStatus runUpdate(bool gui, const char* installDirectory, bool checkVersion,
                       bool* quietSuccess, const HomeOwner& owner);
