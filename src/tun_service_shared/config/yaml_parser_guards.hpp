// A pre-scan for the inputs the event parser under the loader mishandles, run before the text
// reaches it.
//
// The parser computes two kinds of numbers in an int without a bound, which is undefined
// behaviour inside the library for long or large input:
// - the major and minor numbers of a "%YAML" version directive: a line starting with "%YAML"
//   whose digit runs are longer than kMaxYamlVersionDigits is refused (no real version has
//   such a part; such lines are looked at anywhere, since the parser takes one for a
//   directive after a document too);
// - the eight hex digits of a "\U" escape, shifted into the value four bits at a time: one
//   whose first digit is 8 or more overflows. The largest character is \U0010FFFF, so no
//   valid escape is refused; the text is refused wherever "\U" stands followed by such a
//   digit, which a plain scalar almost never holds.
// And it formats two escapes wrongly: an escaped space ("\ ") with only white space after it
// up to the line break loses itself and the folding space, and the value is padded with NUL
// bytes; an escaped backslash right before an escaped line break (three backslashes at the
// end of a line) loses the line after it; an escaped line break followed by two empty lines
// loses the scalar's last byte (cutting a character, or leaving a byte unwritten); an escaped
// backslash before a tab that ends its line keeps the tab and loses the next line's start. Such texts are
// refused: the value would be corrupted, not merely unusual.
// And in a document of a version before 1.2, where NEL, U+2028 and U+2029 are line breaks,
// it reads memory it never wrote around them: a text that names such a version and holds one
// of them is refused.
// A document that is a block scalar with its indicator after something on its line (" |",
// "--- >", "--- !!str |") can be read from memory the parser never wrote, so such a text is
// refused too (no configuration is a scalar).
// Anything else goes to the parser unchanged.
#pragma once

#include <cstddef>
#include <string_view>

namespace tun_service_shared {

inline constexpr std::size_t kMaxYamlVersionDigits = 4;

// False when `text` holds a version directive or a "\U" escape the parser would overflow on,
// or an escaped space it would mis-format.
bool parser_input_guarded(std::string_view text);

// True when `text` holds NEL, U+2028 or U+2029.
bool holds_unicode_line_break(std::string_view text);

}  // namespace tun_service_shared
