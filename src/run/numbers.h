// The one reading of a number the user typed: option values and the port
// prompt.
#pragma once

#include <cstdint>
#include <string>

// Digits only, with 0x/0X for hexadecimal, else decimal; no sign, no blanks,
// nothing after the digits, and no larger than max. A leading 0 before more
// digits (0100: octal in C) is refused, as it is rarely meant. Quiet; *out
// is untouched on failure.
bool ParseUnsigned(const char* text, uint64_t max, uint64_t* out);
// For a text refused for its leading 0, the line that says how to write it
// ("0100 reads as octal 64: write 100 or 0x64\n"); empty for any other text.
std::string LeadingZeroHint(const char* text);
// ParseUnsigned for option values: a refused text prints "%s is invalid
// value", a leading 0 the hint (after that message when the text is no octal
// number either, as 08; alone when it is, as 0100).
bool StrToUint64(const char* text, uint64_t* out);
bool StrToUint32(const char* text, uint32_t* out);
