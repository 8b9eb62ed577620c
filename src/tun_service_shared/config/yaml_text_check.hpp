// The character check the YAML loader runs over the whole text before parsing it.
//
// The event parser under the loader reads bytes that are not UTF-8 as an empty or cut value
// and lets control characters through, so the loader settles the characters itself: the
// text must be well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF), and hold no C0 control character other than tab, line feed and carriage return.
//
// Characters that YAML allows only inside quoted scalars (the JSON-compatible range) are
// reported, not refused: DEL, the C1 controls other than NEL, U+FEFF (the byte-order mark),
// U+FFFE and U+FFFF. The loader refuses them in the scalars where they cannot stand (plain
// and block ones), and looks at those scalars only when the text holds such a character.
#pragma once

#include <string_view>

namespace tun_service_shared {

struct YamlTextCheck {
    bool acceptable = false;
    bool has_quoted_only = false;  // holds a character allowed only in quoted scalars
};

YamlTextCheck check_yaml_text(std::string_view text);

// True when `text` holds a character allowed only in quoted scalars.
bool has_quoted_only_character(std::string_view text);

}  // namespace tun_service_shared
