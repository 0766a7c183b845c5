// Feeds arbitrary text to the access-token parser. A token that parses must write a text
// that parses back to the same token.
#include <cstdlib>
#include <string_view>

#include "shared/tokenhelper/ZeptToken.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto token = shared::tokenhelper::ZeptToken::from_token(text);
    if (!token) {
        return 0;
    }
    const auto reparsed = shared::tokenhelper::ZeptToken::from_token(token->to_string());
    if (!reparsed || !(*reparsed == *token)) {
        std::abort();
    }
    return 0;
}
