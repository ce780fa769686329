/*
 * Pins every user-facing text byte for byte and checks that none holds a character that markup
 * would interpret. The failure text is checked only after formatting, with statuses whose hex
 * letters and leading zeros must appear exactly as written.
 */
#include "ui/texts.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// The failure text is a format by design: the status goes into its "%04X".
std::string formatUpdateFailed(unsigned status) {
  // 1024 bytes is more than the formatted failure text needs, so snprintf does not truncate it
  // here.
  char text[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, updateFailedText, status);
#pragma GCC diagnostic pop
  return text;
}

// The registered sign spelled as its UTF-8 bytes, independent of the source encoding.
#define REGISTERED "\xC2\xAE"

TEST(Texts, ReadExactlyAsShownToTheUser) {
  struct Case {
    const char* name;
    // A std::string, so that formatted results, which are temporaries, are kept by value.
    std::string text;
    const char* expected;
  };
  // The leading-zeros case compares only the first 21 characters, which are exactly "Update failed
  // [002A].".
  const Case cases[] = {
      {"wrong device type", wrongDeviceTypeText,
       "Update cannot be performed.\n\nThis update package is not supposed to be used "
       "with the connected device type."},
      {"failed E002", formatUpdateFailed(0xE002),
       "Update failed [E002].\n\nPlease remove and reattach Kestrix" REGISTERED
       " USB to the USB-port to start the update again."},
      {"failed E00E", formatUpdateFailed(0xE00E),
       "Update failed [E00E].\n\nPlease remove and reattach Kestrix" REGISTERED
       " USB to the USB-port to start the update again."},
      {"failed with leading zeros", formatUpdateFailed(0x2A).substr(0, 21), "Update failed [002A]."},
      {"succeeded", updateSucceededText,
       "Update successfully performed.\n\nYou can now continue to use your  Kestrix" REGISTERED
       " USB."},
      {"please wait", pleaseWaitText,
       "Please do not disconnect the Kestrix" REGISTERED
       " USB or shutdown your computer\nwhile the update is in progress.\n\n"
       "The update process may take a while."},
      {"window title", windowTitleText, "Kestrix" REGISTERED " USB - Update"},
  };
  // Comparing a std::string with the expected C string checks the contents, not the pointers.
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.text) << c.name;
}

TEST(Texts, HoldNoMarkupCharacters) {
  // Dialogs show these texts as markup; they must read literally.
  for (const char* text : {wrongDeviceTypeText, updateFailedText, updateSucceededText,
                           pleaseWaitText, windowTitleText}) {
    // strpbrk returns null only when neither "<" nor "&" occurs anywhere in the text.
    EXPECT_EQ(nullptr, std::strpbrk(text, "<&")) << text;
  }
}

}  // namespace
