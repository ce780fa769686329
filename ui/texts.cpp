/*
 * Defines the exact strings the user reads in the outcome dialogs, in the progress window and in
 * its title bar.
 */
#include "ui/texts.h"

const char wrongDeviceTypeText[] =
    "Update cannot be performed.\n\n"
    "This update package is not supposed to be used with the connected device type.";
// A printf format: the caller supplies the status for %04X, so a status of 0x2A shows as 002A.
const char updateFailedText[] =
    "Update failed [%04X].\n\n"
    "Please remove and reattach Kestrix® USB to the USB-port to start the update again.";
// Two blanks after "your": the wording users have always seen.
const char updateSucceededText[] =
    "Update successfully performed.\n\n"
    "You can now continue to use your  Kestrix® USB.";
const char pleaseWaitText[] =
    "Please do not disconnect the Kestrix® USB or shutdown your computer\n"
    "while the update is in progress.\n\n"
    "The update process may take a while.";
const char windowTitleText[] = "Kestrix® USB - Update";
