// libFuzzer entry: any bytes as what the QoS control server sends, cut into
// lines as the reader does (at most maxAnswerLength bytes each), through the
// split of an answer into text and request id. No split is the expected
// result of bad input; a crash, a sanitizer report (the pattern's recursion
// over a long line among them), or a split that is not part of its line is a
// finding.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QosControlConnection.h"

using tervane::measurement_library::QosControlConnection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::size_t begin = 0;
    while (begin <= bytes.size()) {
        const auto end = std::min(bytes.find('\n', begin), bytes.size());
        const std::string line = bytes.substr(begin, std::min(end - begin, QosControlConnection::maxAnswerLength));
        if (const auto split = QosControlConnection::splitAnswer(line)) {
            const auto& [text, id] = *split;
            const bool digits = std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); });
            // A search: the match may begin inside the line (after a "\r", which "." does not take).
            const auto at = line.find(text);
            if (!digits || at == std::string::npos || line.find("+ID" + id, at + text.size()) == std::string::npos) {
                std::abort();
            }
        }
        begin = end + 1;
    }
    return 0;
}
