#pragma once

#include <string>
#include <string_view>

namespace shared {

// `text` with every control character written out: "\n", "\r", "\t", and "\xNN" for the other
// C0 bytes, DEL, the C1 controls (U+0080 to U+009F) and every byte that is not part of
// well-formed UTF-8 (a lone 0x9B starts an escape sequence on some terminals). Everything
// else, a backslash included, stays as it is, so applying it twice changes nothing. For texts
// from a server on their way to a terminal or a log: an escape sequence or a line break in
// them would otherwise act on the terminal or forge a line.
std::string escape_control(std::string_view text);

}  // namespace shared
