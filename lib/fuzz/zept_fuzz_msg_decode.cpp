// Feeds arbitrary bytes to the Msg decoder. Whatever decodes must encode again, decode to the
// same bytes, and have a diagnostic text; nothing may crash or read out of bounds.
#include <cstdlib>

#include "zeptproto/Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto msg = zeptproto::decode<zeptproto::Msg>(std::span<const std::uint8_t>(data, size));
    if (!msg) {
        (void)msg.error().to_string();
        return 0;
    }
    std::vector<std::uint8_t> once;
    if (!zeptproto::encode(*msg, once) || once.size() != zeptproto::encoded_len(*msg)) {
        std::abort();
    }
    const auto again = zeptproto::decode<zeptproto::Msg>(once);
    if (!again) {
        std::abort();
    }
    std::vector<std::uint8_t> twice;
    if (!zeptproto::encode(*again, twice) || twice != once) {
        std::abort();
    }
    (void)zeptproto::to_debug_string(*msg);
    (void)zeptproto::status_code(msg->generic_response());
    return 0;
}
