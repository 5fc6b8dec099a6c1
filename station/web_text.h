// Text helpers of the web view: escaping for HTML and CSV, the folding of
// failure messages, times and the --serve address.
#pragma once

#include <cstdint>
#include <string>

// Safe inside an element and inside a quoted attribute: & < > " ' escaped,
// bytes that are not UTF-8 and control characters (but tab and newline)
// shown as U+FFFD.
std::string HtmlEscape(const std::string& text);

// Numbers in a message folded to "#", so the same failure at another place
// counts as one cause: "chunk 3 of 0x1A00" -> "chunk # of #".
std::string FoldNumbers(const std::string& text);

// One field of a CSV line (RFC 4180): quoted when it holds a comma, a quote,
// a CR or LF, with its quotes doubled.
std::string CsvField(const std::string& text);

// "2026-12-13 19:51:25" in local time; empty for 0.
std::string WallTimeText(int64_t wallMs);
// Local midnight of the day of wallMs.
int64_t LocalMidnightMs(int64_t wallMs);
// "2026-12-13", "2026-12-13T19:51" or "2026-12-13T19:51:25" (local time),
// or milliseconds since 1970; false for anything else.
bool ParseTimeArg(const std::string& text, int64_t* pWallMs);

// "[ADDR:]PORT": ADDR a name or address (an IPv6 one in brackets), PORT
// 0..65535 (0: any free port). Without an address: 127.0.0.1.
bool ParseServeAddress(const std::string& text, std::string* pHost, int* pPort, std::string* pError);
