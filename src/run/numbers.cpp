// The one reading of a number the user typed: option values and the port
// prompt.
#include "run/numbers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/logger.h"

namespace {

bool IsDigitOf(char c, int base)
{
    if (base == 16) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    return c >= '0' && c < '0' + base;
}

bool AllDigitsOf(const char* text, int base)
{
    for (const char* c = text; *c != '\0'; ++c) {
        if (!IsDigitOf(*c, base)) {
            return false;
        }
    }
    return *text != '\0';
}

// Decimal digits behind a 0: C would read them as octal.
bool HasLeadingZero(const char* text)
{
    return text != nullptr && text[0] == '0' && text[1] != '\0' && AllDigitsOf(text, 10);
}

// The digits of a text in base; false when they do not fit 64 bits.
bool ReadDigits(const char* digits, int base, unsigned long long* value)
{
    errno = 0;
    *value = strtoull(digits, nullptr, base);
    return errno != ERANGE;
}

// ParseUnsigned with the message of a refused value. A leading zero is
// refused with a hint; the "invalid value" message comes first when the text
// is no octal number either (08).
bool StrToUnsigned(const char* text, uint64_t max, uint64_t* out)
{
    if (text == nullptr) {
        return false;
    }
    if (HasLeadingZero(text)) {
        unsigned long long octal = 0;
        if (!AllDigitsOf(text, 8) || !ReadDigits(text, 8, &octal) || octal > max) {
            ZOLKLogger::GetInstance()->Print(LOG_BARE, "%s is invalid value\n", text);
        }
        ZOLKLogger::GetInstance()->Print(LOG_BARE, "%s", LeadingZeroHint(text).c_str());
        return false;
    }
    if (!ParseUnsigned(text, max, out)) {
        ZOLKLogger::GetInstance()->Print(LOG_BARE, "%s is invalid value\n", text);
        return false;
    }
    return true;
}

}  // namespace

bool ParseUnsigned(const char* text, uint64_t max, uint64_t* out)
{
    if (text == nullptr || !IsDigitOf(text[0], 10) || HasLeadingZero(text)) {
        return false;
    }
    int base = 10;
    const char* digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
    }
    unsigned long long value = 0;
    if (!AllDigitsOf(digits, base) || !ReadDigits(digits, base, &value) || value > max) {
        return false;
    }
    *out = value;
    return true;
}

std::string LeadingZeroHint(const char* text)
{
    if (!HasLeadingZero(text)) {
        return std::string();
    }
    // What was most likely meant is the decimal reading: offer it in decimal
    // and in hexadecimal.
    const char* decimal = text;
    while (decimal[0] == '0' && decimal[1] != '\0') {
        ++decimal;
    }
    unsigned long long meant = 0;
    char ways[64];
    if (ReadDigits(decimal, 10, &meant)) {
        std::snprintf(ways, sizeof(ways), "write %s or 0x%llx", decimal, meant);
    } else {
        std::snprintf(ways, sizeof(ways), "write %.40s", decimal);
    }
    unsigned long long octal = 0;
    char hint[160];
    if (AllDigitsOf(text, 8) && ReadDigits(text, 8, &octal)) {
        std::snprintf(hint, sizeof(hint), "%.40s reads as octal %llu: %s\n", text, octal, ways);
    } else {
        std::snprintf(hint, sizeof(hint), "%.40s is no octal number (a leading 0 means octal): %s\n", text, ways);
    }
    return hint;
}

bool StrToUint64(const char* text, uint64_t* out)
{
    return StrToUnsigned(text, UINT64_MAX, out);
}

bool StrToUint32(const char* text, uint32_t* out)
{
    uint64_t value = 0;
    if (!StrToUnsigned(text, UINT32_MAX, &value)) {
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}
