// Trimming by the Unicode White_Space property (ASCII spaces, tabs and line ends, NEL, NBSP, the
// U+2000 spaces, line and paragraph separators, ideographic space and the like).
#pragma once

#include <string_view>

namespace morvid {

bool is_unicode_white_space(char32_t c);
// The text without leading and trailing white space; bytes that are not valid UTF-8 count as
// ordinary characters.
std::string_view trim_unicode_white_space(std::string_view text);
// Empty after trimming.
inline bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

}  // namespace morvid
