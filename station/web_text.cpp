/*
 * Text helpers for the web view: HTML escaping, CSV quoting, folding numbers out of messages,
 * local-time formatting and parsing, and splitting the --serve address. Each function is a
 * stand-alone pure conversion, except the time helpers, which read the process's local time zone
 * through localtime_r and mktime.
 */
#include "web_text.h"
#include "text/utf8.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "web_db.h"

std::string HtmlEscape(const std::string& text)
{
    const std::string valid = ValidUtf8(text);
    std::string out;
    out.reserve(valid.size() + 16);
    for (const char c : valid) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // Control bytes other than tab and newline, and DEL, become the three UTF-8 bytes of
            // U+FFFD instead of being copied through.
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
                out += "\xEF\xBF\xBD";
            else
                out += c;
        }
    }
    return out;
}

std::string FoldNumbers(const std::string& text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // A digit right after a letter, digit or underscore belongs to a word and is kept, so
        // "x86" stays as it is.
        const bool wordBefore = i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_');
        if (std::isdigit(static_cast<unsigned char>(text[i])) && !wordBefore) {
            size_t end = i + 1;
            // The run takes an optional 0x prefix, then hex digits and dots: "0x1A00" and "1.2.3"
            // each become one "#". Hex letters count too, so "64k" gives "#k" but "12ab" gives
            // "#".
            if (text[i] == '0' && end < text.size() && (text[end] == 'x' || text[end] == 'X'))
                ++end;
            while (end < text.size() && (std::isxdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
                ++end;
            // "3rd", "64k": the number folds, its unit stays.
            out += '#';
            i = end;
            continue;
        }
        out += text[i++];
    }
    return out;
}

std::string CsvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (const char c : text) {
        // Each quote inside the field is doubled: a"b becomes "a""b".
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string WallTimeText(int64_t wallMs)
{
    // Zero stands for no time and gives an empty string rather than the epoch.
    if (wallMs == 0)
        return "";
    const time_t seconds = static_cast<time_t>(wallMs / 1000);
    struct tm local {};
    localtime_r(&seconds, &local);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

int64_t LocalMidnightMs(int64_t wallMs)
{
    const time_t seconds = static_cast<time_t>(wallMs / 1000);
    struct tm local {};
    localtime_r(&seconds, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // With -1, mktime works out daylight saving for midnight itself, which can differ from the
    // offset in force at wallMs.
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local)) * 1000;
}

bool ParseTimeArg(const std::string& text, int64_t* pWallMs)
{
    // Up to 15 digits are taken as raw milliseconds; that length cannot overflow strtoll.
    if (!text.empty() && text.size() <= 15 && text.find_first_not_of("0123456789") == std::string::npos) {
        *pWallMs = std::strtoll(text.c_str(), nullptr, 10);
        return true;
    }
    struct tm local {};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char extra = 0;
    const char* t = text.c_str();
    // The length checks select the form; the trailing %c only matches if text follows, which
    // raises the count and rejects it.
    const bool dateOnly = text.size() == 10 && sscanf(t, "%4d-%2d-%2d%c", &y, &mo, &d, &extra) == 3;
    const bool minutes = text.size() == 16 && sscanf(t, "%4d-%2d-%2dT%2d:%2d%c", &y, &mo, &d, &h, &mi, &extra) == 5;
    const bool full =
        text.size() == 19 && sscanf(t, "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &extra) == 6;
    if (!dateOnly && !minutes && !full)
        return false;
    // A day up to 31 passes for every month; mktime then rolls it over, so 2026-02-31 becomes
    // March 3. A seconds value of 60 is allowed.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0)
        return false;
    local.tm_year = y - 1900;
    local.tm_mon = mo - 1;
    local.tm_mday = d;
    local.tm_hour = h;
    local.tm_min = mi;
    local.tm_sec = s;
    local.tm_isdst = -1;
    const time_t seconds = mktime(&local);
    if (seconds == static_cast<time_t>(-1))
        return false;
    *pWallMs = static_cast<int64_t>(seconds) * 1000;
    return true;
}

bool ParseServeAddress(const std::string& text, std::string* pHost, int* pPort, std::string* pError)
{
    std::string host = "127.0.0.1";
    std::string port = text;
    // "[::1]:80" gives host ::1 and port 80; without a colon, "8080" keeps host 127.0.0.1.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) {
            *pError = "--serve: an IPv6 address goes as [ADDR]:PORT, not '" + text + "'";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // ":80" and an unbracketed IPv6 address such as "a:b:80" are rejected here.
        if (host.empty() || host.find(':') != std::string::npos) {
            *pError = "--serve takes [ADDR:]PORT, not '" + text + "'";
            return false;
        }
    }
    // At most five digits keeps atoi from overflowing before the 65535 check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(port.c_str()) > 65535) {
        *pError = "--serve takes [ADDR:]PORT with a port from 0 to 65535, not '" + text + "'";
        return false;
    }
    *pHost = host;
    *pPort = std::atoi(port.c_str());
    return true;
}
