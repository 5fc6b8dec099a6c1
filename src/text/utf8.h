// Text checks shared by zolk_qex and zolk_station (the job and station files
// are read by both; the station's record and web view take text from boards
// and files).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Offset of the first byte that does not belong to a well-formed UTF-8
// sequence (overlong forms, surrogates and code points past U+10FFFF
// included), or std::string_view::npos for text that is all UTF-8.
size_t FirstBadUtf8(std::string_view text);

// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD, so that a database or a page that takes UTF-8 only can
// hold it.
std::string ValidUtf8(std::string_view text);
