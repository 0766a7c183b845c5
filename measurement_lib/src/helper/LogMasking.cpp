#include "helper/LogMasking.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "platform_text/Hex.h"

namespace tervane::measurement_library {

namespace {

constexpr std::array<std::string_view, 9> secretWords = {"token", "password", "passwd", "secret", "key",
                                                          "credential", "auth",  "bearer", "jwt"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    return at;
}

// One past the closing quote of the string that opens at `at`; the end of the
// text when the string is not closed.
std::size_t endOfString(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// One past the value that starts at `at`.
std::size_t endOfValue(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return at;
    }
    const char first = text[at];
    if (first == '"') {
        return endOfString(text, at);
    }
    if (first == '{' || first == '[') {
        int depth = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                i = endOfString(text, i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return text.size();
    }
    // A bare word (a number, a literal, or garbage) ends where a string or
    // another value could begin, so that it never holds a quote or a bracket
    // that the scan of the text as a whole would read differently.
    std::size_t i = at;
    while (i < text.size() && !isSpace(text[i]) && std::string_view(",}]\"{[").find(text[i]) == std::string_view::npos) {
        ++i;
    }
    return i;
}

// The name of a quoted member as far as matching needs it: escapes resolved,
// so that "\u0074oken" is seen as "token"; characters beyond ASCII are kept
// as a placeholder, since no secret word holds one.
std::string nameOf(std::string_view quoted) {
    std::string name;
    const std::size_t end = quoted.size() > 1 && quoted.back() == '"' ? quoted.size() - 1 : quoted.size();
    for (std::size_t i = 1; i < end; ++i) {
        if (quoted[i] != '\\' || i + 1 >= end) {
            name += quoted[i];
            continue;
        }
        const char escaped = quoted[++i];
        if (escaped == 'u' && i + 4 < end) {
            int code = 0;
            bool valid = true;
            for (std::size_t k = 1; k <= 4; ++k) {
                const int digit = platform::text::hexDigitValue(quoted[i + k]);
                valid = valid && digit >= 0;
                code = code * 16 + std::max(digit, 0);
            }
            if (valid) {
                name += code < 0x80 ? static_cast<char>(code) : '?';
                i += 4;
                continue;
            }
        }
        name += escaped;
    }
    return name;
}

}  // namespace

bool LogMasking::isSecretKey(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(secretWords.begin(), secretWords.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::string LogMasking::maskSecrets(std::string_view text) {
    // One pass finds the spans to mask: values of secret members at once, and
    // the "value" members of every object, which are masked once the object's
    // "name" is known to name a secret (it may come before or after them).
    struct OpenObject {
        bool secretOption = false;
        std::vector<std::pair<std::size_t, std::size_t>> valueSpans;
    };
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<std::optional<OpenObject>> open;  // empty entries stand for arrays
    const auto closeInnermost = [&] {
        if (open.back() && open.back()->secretOption) {
            spans.insert(spans.end(), open.back()->valueSpans.begin(), open.back()->valueSpans.end());
        }
        open.pop_back();
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{') {
            open.emplace_back(OpenObject{});
            ++i;
            continue;
        }
        if (c == '[') {
            open.emplace_back(std::nullopt);
            ++i;
            continue;
        }
        if ((c == '}' || c == ']') && !open.empty()) {
            closeInnermost();
            ++i;
            continue;
        }
        if (c != '"') {
            ++i;
            continue;
        }
        const std::size_t stringEnd = endOfString(text, i);
        const std::string_view quoted = text.substr(i, stringEnd - i);
        i = stringEnd;
        // Only a string followed by a colon names a member.
        const std::size_t colon = skipSpace(text, i);
        if (colon >= text.size() || text[colon] != ':') {
            continue;
        }
        const std::size_t valueStart = skipSpace(text, colon + 1);
        const std::string name = nameOf(quoted);
        if (isSecretKey(name)) {
            const std::size_t valueEnd = endOfValue(text, valueStart);
            if (valueEnd > valueStart) spans.emplace_back(valueStart, valueEnd);
            i = valueEnd;
            continue;
        }
        OpenObject* object = !open.empty() && open.back() ? &*open.back() : nullptr;
        if (object == nullptr) {
            continue;
        }
        if (name == "value") {
            const std::size_t valueEnd = endOfValue(text, valueStart);
            if (valueEnd > valueStart) object->valueSpans.emplace_back(valueStart, valueEnd);
            // Only an object or array can hold members of its own; anything
            // else is passed over whole, as the span above sees it.
            const bool container = valueStart < text.size() && (text[valueStart] == '{' || text[valueStart] == '[');
            if (!container) i = valueEnd;
        } else if (name == "name" && valueStart < text.size() && text[valueStart] == '"') {
            const std::size_t valueEnd = endOfString(text, valueStart);
            object->secretOption = object->secretOption || isSecretKey(nameOf(text.substr(valueStart, valueEnd - valueStart)));
            i = valueEnd;
        }
    }
    // A cut-off text leaves objects open: their pairs count all the same.
    while (!open.empty()) {
        closeInnermost();
    }

    std::sort(spans.begin(), spans.end());
    std::string masked;
    masked.reserve(text.size());
    std::size_t copied = 0;
    for (const auto& [from, to] : spans) {
        if (to <= copied) {
            continue;  // inside a span masked already
        }
        if (from >= copied) {
            masked.append(text.substr(copied, from - copied));
            masked.append(maskedValue);
        }
        copied = to;
    }
    masked.append(text.substr(std::min(copied, text.size())));
    return masked;
}

std::string LogMasking::maskAddress(std::string_view address) {
    std::string masked;
    masked.reserve(address.size());
    std::size_t at = 0;
    // The authority: from "//" after the scheme up to the path, query or fragment.
    if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos) {
        const std::size_t start = scheme + 3;
        const std::size_t end = std::min(address.find_first_of("/?#", start), address.size());
        const std::size_t userInfoEnd = address.substr(start, end - start).rfind('@');
        masked.append(address.substr(0, start));
        if (userInfoEnd != std::string_view::npos) {
            masked.append("***");
            at = start + userInfoEnd;
        } else {
            at = start;
        }
    }
    const std::size_t query = address.find('?', at);
    const std::size_t fragment = std::min(address.find('#', query == std::string_view::npos ? at : query),
                                          address.size());
    if (query == std::string_view::npos || query > fragment) {
        masked.append(address.substr(at));
    } else {
        masked.append(address.substr(at, query + 1 - at));
        std::size_t pair = query + 1;
        while (pair <= fragment) {
            const std::size_t pairEnd = std::min(address.find('&', pair), fragment);
            const std::string_view text = address.substr(pair, pairEnd - pair);
            const std::size_t equals = text.find('=');
            if (equals != std::string_view::npos && isSecretKey(text.substr(0, equals))) {
                masked.append(text.substr(0, equals + 1));
                masked.append("***");
            } else {
                masked.append(text);
            }
            if (pairEnd < fragment) masked += '&';
            pair = pairEnd + 1;
        }
        masked.append(address.substr(fragment));
    }
    std::string printable;
    printable.reserve(masked.size());
    for (const char c : masked) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            printable += "\\x";
            platform::text::appendHex(printable, byte);
        } else {
            printable += c;
        }
    }
    return printable;
}

}  // namespace tervane::measurement_library
