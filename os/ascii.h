#pragma once

// Letters folded as ASCII, so that the user's locale (which the GUI toolkit
// sets) cannot change a comparison.
inline char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
