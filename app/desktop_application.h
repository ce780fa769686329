#pragma once

#include "app/home_owner.h"

// Stops the desktop application's GUI program and then its main program
// ("killall KXGUI", "killall Kestrix"); for another user's home, only that
// user's processes ("killall -u USER ...").
void stopDesktopApplication(const HomeOwner& owner);

// Starts the program Kestrix in the install directory in the background, as
// the home's owner and in a session of its own, and does not wait for it.
void relaunchDesktopApplication(const char* installDirectory, const HomeOwner& owner);
