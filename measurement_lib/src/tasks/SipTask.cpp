#include "tasks/SipTask.h"

#include <cstring>
#include <utility>

namespace tervane::measurement_library {

namespace {

SipRequestMessage requestMessage(SipRequestType type, std::string from, std::string to, std::string via) {
    SipRequestMessage message(type);
    message.headers["FROM"] = from;
    message.headers["TO"] = std::move(to);
    message.headers["VIA"] = via.empty() ? std::move(from) : std::move(via);
    return message;
}

}  // namespace

// ---------------------------------------------------------------- messages

std::string SipMessage::getDataAsString() {
    std::string data = getFirstLine() + "\n";
    for (const auto& [name, value] : headers) {
        data += name + ": " + value + "\n";
    }
    if (body.empty()) {
        data += "Content-Length: 0\n\n";
    } else {
        data += "Content-Length:" + std::to_string(body.size()) + "\n\n";
        data.append(body.begin(), body.end());
    }
    return data;
}

std::string SipMessage::getTo() { return headers["TO"]; }

std::string SipRequestMessage::getType() const {
    switch (type) {
        case SipRequestType::INVITE:
            return "INVITE";
        case SipRequestType::ACK:
            return "ACK";
        case SipRequestType::BYE:
            return "BYE";
    }
    return "UNKNOWN";
}

std::string SipRequestMessage::getCode() const { return " "; }

std::string SipRequestMessage::getFirstLine() { return getType() + " " + getTo() + " " + SIP_PROTOCOL_LINE; }

SipResponseMessage::SipResponseMessage(const std::string& word) {
    if (word == "TRYING") {
        type = SipResponseType::TRYING;
    } else if (word == "RINGING") {
        type = SipResponseType::RINGING;
    } else if (word == "OK") {
        type = SipResponseType::OK;
    } else {
        type = SipResponseType::UNKNOWN;
    }
}

std::string SipResponseMessage::getType() const {
    switch (type) {
        case SipResponseType::TRYING:
            return "TRYING";
        case SipResponseType::RINGING:
            return "RINGING";
        case SipResponseType::OK:
            return "OK";
        case SipResponseType::UNKNOWN:
            break;
    }
    return "UNKNOWN";
}

std::string SipResponseMessage::getCode() const {
    switch (type) {
        case SipResponseType::TRYING:
            return "100";
        case SipResponseType::RINGING:
            return "180";
        case SipResponseType::OK:
            return "200";
        case SipResponseType::UNKNOWN:
            break;
    }
    return "0";
}

std::string SipResponseMessage::getFirstLine() { return SIP_PROTOCOL_LINE + " " + getCode() + " " + getType(); }

// ---------------------------------------------------------------- helper

SipRequestMessage SipTaskHelper::generateInviteMessage(std::string from, std::string to, std::string via) {
    return requestMessage(SipRequestType::INVITE, std::move(from), std::move(to), std::move(via));
}

SipRequestMessage SipTaskHelper::generateByeMessage(std::string from, std::string to, std::string via) {
    return requestMessage(SipRequestType::BYE, std::move(from), std::move(to), std::move(via));
}

std::optional<SipResponseMessage> SipTaskHelper::parseResponseMessage(std::string text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // Only the first line counts, so the search for its end stops one byte
    // past the longest line taken; the rest of the block is never touched.
    const std::size_t searched = std::min(text.size(), SIP_MAX_LINE_LENGTH + 1);
    const void* lineEnd = std::memchr(text.data(), '\n', searched);
    const std::size_t lineLength =
        lineEnd != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lineEnd) - text.data()) : searched;
    if (lineLength > SIP_MAX_LINE_LENGTH) {
        return std::nullopt;
    }
    std::vector<std::string> words;
    split(text.substr(0, lineLength), words, " ");
    if (words.size() < 3) {
        return std::nullopt;
    }
    return SipResponseMessage(words[2]);
}

void SipTaskHelper::split(std::string text, std::vector<std::string>& pieces, std::string delimiter) {
    if (delimiter.empty()) {
        pieces.push_back(std::move(text));
        return;
    }
    // One pass from the front; the text itself is never shifted.
    std::size_t begin = 0;
    for (std::size_t found = text.find(delimiter); found != std::string::npos;
         found = text.find(delimiter, begin)) {
        pieces.push_back(text.substr(begin, found - begin));
        begin = found + delimiter.size();
    }
    pieces.push_back(text.substr(begin));
}

}  // namespace tervane::measurement_library
