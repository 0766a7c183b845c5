// libFuzzer entry: any text as an answer of the SIP peer, and split at the
// delimiters the SIP test uses. No answer is the expected result of bad
// input; a crash, a sanitizer report, or a piece count that does not match
// the text is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tasks/SipTask.h"

using tervane::measurement_library::SipResponseMessage;
using tervane::measurement_library::SipTaskHelper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<SipResponseMessage> response = SipTaskHelper::parseResponseMessage(text);
    if (response) {
        // What was read writes back as a first line of its own kind.
        if (response->getFirstLine().rfind("SIP/2.0 ", 0) != 0 || response->getDataAsString().empty()) {
            std::abort();
        }
    }
    for (const std::string delimiter : {"\n", " ", "\r\n"}) {
        std::vector<std::string> pieces;
        SipTaskHelper::split(text, pieces, delimiter);
        std::size_t occurrences = 0;
        for (std::size_t at = text.find(delimiter); at != std::string::npos;
             at = text.find(delimiter, at + delimiter.size())) {
            ++occurrences;
        }
        std::size_t length = (pieces.size() - 1) * delimiter.size();
        for (const std::string& piece : pieces) {
            length += piece.size();
        }
        if (pieces.size() != occurrences + 1 || length != text.size()) {
            std::abort();
        }
    }
    return 0;
}
