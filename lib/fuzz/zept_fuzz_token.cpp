// Feeds arbitrary text to the access-token parser. A token that parses must write a text
// that parses back to the same token, and the server's check takes it with the key it was
// made with (the text itself) only once that key signed it.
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
    auto signedToken = shared::tokenhelper::ZeptToken::create(token->uuid, token->timestamp, text);
    if (!signedToken || !signedToken->is_signed_with(text) ||
        token->is_signed_with(text) != (token->hmac == signedToken->hmac)) {
        std::abort();
    }
    return 0;
}
