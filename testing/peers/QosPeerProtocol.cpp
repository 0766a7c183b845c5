#include "peers/QosPeerProtocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "platform_text/Uuid.h"

namespace tervane::testing::qos_peer {

namespace {

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}


template <typename Number>
std::optional<Number> parseUnsigned(std::string_view text) {
    if (!isDigits(text)) {
        return std::nullopt;
    }
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> parseSigned(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The client writes the two millisecond fields in a text stream's default
// floating-point form: "20", "0.5", "1e+06".
std::optional<double> parseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    const auto port = parseUnsigned<std::uint32_t>(text);
    if (!port || *port == 0 || *port > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*port);
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (true) {
        const auto blank = text.find(' ', start);
        result.push_back(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) {
            return result;
        }
        start = blank + 1;
    }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

std::string_view withoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// ---- Lines of the control connection ----------------------------------------

std::optional<TaggedRequest> splitRequestId(std::string_view line) {
    line = withoutCr(line);
    const auto tag = line.rfind("+ID");
    if (tag == std::string_view::npos || tag == 0) {
        return std::nullopt;
    }
    const std::string_view id = line.substr(tag + 3);
    if (!id.empty() && !isDigits(id)) {
        return std::nullopt;
    }
    std::size_t end = tag;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) {
        --end;
    }
    if (end == tag) {
        return std::nullopt;  // "+ID" not after white space
    }
    return TaggedRequest{std::string(line.substr(0, end)), std::string(id)};
}

std::string taggedAnswer(std::string_view text, std::string_view id) {
    std::string answer(text);
    answer += " +ID";
    answer += id;
    return answer;
}

bool tokenLineWellFormed(std::string_view line) {
    constexpr std::string_view prefix = "TOKEN ";
    if (line.substr(0, prefix.size()) != prefix) {
        return false;
    }
    const std::string_view rest = line.substr(prefix.size());
    // 36 + "_" + 10 + "_" + 33
    if (rest.size() != 81) {
        return false;
    }
    if (!platform::text::isUuidText(rest.substr(0, 36))) {
        return false;
    }
    if (rest[36] != '_' || !isDigits(rest.substr(37, 10)) || rest[47] != '_') {
        return false;
    }
    const std::string_view signature = rest.substr(48);
    return std::all_of(signature.begin(), signature.end(), [](unsigned char c) { return std::isgraph(c) != 0; });
}

std::string makeTokenLine(std::string_view agentUuid, std::uint64_t unixTime) {
    std::string time = std::to_string(unixTime);
    if (time.size() < 10) {
        time.insert(0, 10 - time.size(), '0');
    }
    return "TOKEN " + std::string(agentUuid) + "_" + time.substr(time.size() - 10) + "_" +
           "qospeerSignatureOf33CharactersXYZ";
}

std::optional<std::chrono::milliseconds> parseConnTimeout(std::string_view line) {
    line = withoutCr(line);
    if (line.substr(0, connTimeoutPrefix.size()) != connTimeoutPrefix) {
        return std::nullopt;
    }
    const std::string_view number = line.substr(connTimeoutPrefix.size());
    if (number.size() > 9) {
        return std::nullopt;
    }
    const auto value = parseUnsigned<std::uint32_t>(number);
    if (!value) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(*value);
}

// ---- Commands ----------------------------------------------------------------

std::string commandKindName(CommandKind kind) {
    switch (kind) {
    case CommandKind::TcpTestOut: return "TCPTEST";
    case CommandKind::NtpTest: return "NTPTEST";
    case CommandKind::UdpTestOut: return "UDPTEST";
    case CommandKind::UdpResultOut: return "UDPRESULT";
    case CommandKind::SipTest: return "SIPTEST";
    case CommandKind::VoipTest: return "VOIPTEST";
    case CommandKind::VoipResult: return "VOIPRESULT";
    case CommandKind::Unknown: break;
    }
    return "UNKNOWN";
}

std::optional<CommandKind> commandKindFromName(std::string_view name) {
    for (auto kind : {CommandKind::TcpTestOut, CommandKind::NtpTest, CommandKind::UdpTestOut,
                      CommandKind::UdpResultOut, CommandKind::SipTest, CommandKind::VoipTest,
                      CommandKind::VoipResult}) {
        if (equalsIgnoringCase(name, commandKindName(kind))) {
            return kind;
        }
    }
    return std::nullopt;
}

Command parseCommand(std::string_view text) {
    Command command;
    const auto w = words(withoutCr(text));
    auto portAt = [&](std::size_t index) {
        const auto port = index < w.size() ? parsePort(w[index]) : std::nullopt;
        if (port) {
            command.port = *port;
        } else {
            command.problem = "not a port: '" + (index < w.size() ? std::string(w[index]) : std::string()) + "'";
        }
        return port.has_value();
    };
    auto arity = [&](std::size_t expected) {
        if (w.size() != expected) {
            command.problem = "expected " + std::to_string(expected) + " words, got " + std::to_string(w.size());
            return false;
        }
        return true;
    };

    if (w[0] == "TCPTEST" && w.size() >= 2 && w[1] == "OUT") {
        command.kind = CommandKind::TcpTestOut;
        if (arity(3)) {
            portAt(2);
        }
    } else if (w[0] == "NTPTEST") {
        command.kind = CommandKind::NtpTest;
        if (arity(2)) {
            portAt(1);
        }
    } else if (w[0] == "UDPTEST" && w.size() >= 2 && w[1] == "OUT") {
        command.kind = CommandKind::UdpTestOut;
        if (arity(4) && portAt(2)) {
            const auto count = parseUnsigned<std::uint64_t>(w[3]);
            if (count) {
                command.count = *count;
            } else {
                command.problem = "not a count: '" + std::string(w[3]) + "'";
            }
        }
    } else if (w[0] == "GET" && w.size() >= 3 && w[1] == "UDPRESULT" && w[2] == "OUT") {
        command.kind = CommandKind::UdpResultOut;
        if (arity(4)) {
            portAt(3);
        }
    } else if (w[0] == "SIPTEST") {
        command.kind = CommandKind::SipTest;
        if (arity(2)) {
            portAt(1);
        }
    } else if (w[0] == "VOIPTEST") {
        command.kind = CommandKind::VoipTest;
        if (arity(10) && portAt(1)) {
            VoipParameters& voip = command.voip;
            voip.port = command.port;
            voip.field2 = std::string(w[2]);
            voip.field7 = std::string(w[7]);
            const auto rate = parseUnsigned<std::uint32_t>(w[3]);
            const auto bps = parseUnsigned<std::uint32_t>(w[4]);
            const auto delay = parseDecimal(w[5]);
            const auto duration = parseDecimal(w[6]);
            const auto payload = parseSigned(w[8]);
            const auto buffer = parseUnsigned<std::uint64_t>(w[9]);
            if (!rate || !bps || !delay || !duration || !payload || !buffer) {
                command.problem = "a VOIPTEST field is not a number";
            } else if (*delay <= 0 || *duration < 0) {
                command.problem = "the delay must be above 0 and the call length not below 0";
            } else if (*payload < 0 || *payload > 127) {
                command.problem = "payload type outside 0-127";
            } else {
                voip.sampleRate = *rate;
                voip.bitsPerSample = *bps;
                voip.delayMs = *delay;
                voip.callDurationMs = *duration;
                voip.payloadType = *payload;
                voip.bufferNs = *buffer;
            }
        }
    } else if (w[0] == "GET" && w.size() >= 2 && w[1] == "VOIPRESULT") {
        command.kind = CommandKind::VoipResult;
        if (arity(3)) {
            const auto call = parseUnsigned<std::uint64_t>(w[2]);
            if (call) {
                command.callNumber = *call;
            } else {
                command.problem = "not a call number: '" + std::string(w[2]) + "'";
            }
        }
    }
    return command;
}

// ---- Impairments ---------------------------------------------------------------

std::optional<IndexSet> parseIndexList(std::string_view text) {
    IndexSet result;
    if (text.empty()) {
        return result;
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string_view item =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const auto dash = item.find('-');
        if (dash == std::string_view::npos) {
            const auto index = parseUnsigned<std::uint64_t>(item);
            if (!index) {
                return std::nullopt;
            }
            result.insert(*index);
        } else {
            const auto first = parseUnsigned<std::uint64_t>(item.substr(0, dash));
            const auto last = parseUnsigned<std::uint64_t>(item.substr(dash + 1));
            if (!first || !last || *last < *first || *last - *first >= maxIndexRange) {
                return std::nullopt;
            }
            for (std::uint64_t i = *first;; ++i) {
                result.insert(i);
                if (i == *last) {
                    break;
                }
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return result;
}

std::string indexListText(const IndexSet& indexes) {
    std::string text;
    for (auto it = indexes.begin(); it != indexes.end();) {
        auto last = it;
        auto next = std::next(it);
        while (next != indexes.end() && *next == *last + 1) {
            last = next++;
        }
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(*it);
        if (last != it) {
            text += '-' + std::to_string(*last);
        }
        it = next;
    }
    return text;
}

bool RequestSelector::matches(std::string_view requestId, std::uint64_t ordinal) const {
    return requestId == id && (ordinals.empty() || ordinals.count(ordinal) != 0);
}

std::optional<RequestSelector> parseRequestSelector(std::string_view text) {
    RequestSelector selector;
    const auto hash = text.find('#');
    selector.id = std::string(text.substr(0, hash));
    if (!selector.id.empty() && !isDigits(selector.id)) {
        return std::nullopt;
    }
    if (hash != std::string_view::npos) {
        const auto ordinals = parseIndexList(text.substr(hash + 1));
        if (!ordinals || ordinals->empty() || ordinals->count(0) != 0) {
            return std::nullopt;
        }
        selector.ordinals = *ordinals;
    }
    return selector;
}

std::string requestSelectorText(const RequestSelector& selector) {
    return selector.ordinals.empty() ? selector.id : selector.id + "#" + indexListText(selector.ordinals);
}

DatagramPlan planDatagram(const DatagramImpairment& impairment, std::uint64_t index) {
    if (impairment.drop.count(index) != 0) {
        return DatagramPlan{0, false};
    }
    return DatagramPlan{impairment.duplicate.count(index) != 0 ? 2u : 1u, impairment.reorder.count(index) != 0};
}

std::optional<EchoAlteration> parseEchoAlteration(std::string_view text) {
    using Kind = EchoAlteration::Kind;
    constexpr std::string_view replace = "replace=";
    if (text == "none") {
        return EchoAlteration{};
    }
    if (text == "upper") {
        return EchoAlteration{Kind::Upper, {}};
    }
    if (text == "lower") {
        return EchoAlteration{Kind::Lower, {}};
    }
    if (text == "cr") {
        return EchoAlteration{Kind::AppendCr, {}};
    }
    if (text.substr(0, replace.size()) == replace) {
        return EchoAlteration{Kind::Replace, std::string(text.substr(replace.size()))};
    }
    return std::nullopt;
}

std::string echoAlterationText(const EchoAlteration& alteration) {
    switch (alteration.kind) {
    case EchoAlteration::Kind::None: return "none";
    case EchoAlteration::Kind::Upper: return "upper";
    case EchoAlteration::Kind::Lower: return "lower";
    case EchoAlteration::Kind::AppendCr: return "cr";
    case EchoAlteration::Kind::Replace: return "replace=" + alteration.text;
    }
    return "none";
}

std::string alterEcho(const EchoAlteration& alteration, const std::string& line) {
    std::string result = line;
    switch (alteration.kind) {
    case EchoAlteration::Kind::None: break;
    case EchoAlteration::Kind::Upper:
        std::transform(result.begin(), result.end(), result.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        break;
    case EchoAlteration::Kind::Lower:
        std::transform(result.begin(), result.end(), result.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        break;
    case EchoAlteration::Kind::AppendCr: result += '\r'; break;
    case EchoAlteration::Kind::Replace: result = alteration.text; break;
    }
    return result;
}

// ---- SIP -------------------------------------------------------------------------

std::optional<SipRequest> parseSipRequestHead(const std::vector<std::string>& lines) {
    if (lines.empty() || lines.size() > maxSipHeadLines) {
        return std::nullopt;
    }
    const auto first = words(withoutCr(lines.front()));
    if (first.size() != 3 || first[0].empty() || first[2].substr(0, 4) != "SIP/") {
        return std::nullopt;
    }
    SipRequest request;
    request.method = std::string(first[0]);
    request.target = std::string(first[1]);
    request.protocol = std::string(first[2]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = withoutCr(lines[i]);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return std::nullopt;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        const std::string name(line.substr(0, colon));
        if (equalsIgnoringCase(name, "Content-Length")) {
            const auto length = parseUnsigned<std::size_t>(value);
            if (!length || *length > maxSipBodyBytes) {
                return std::nullopt;
            }
            request.contentLength = *length;
        }
        request.headers.emplace_back(name, std::string(value));
    }
    return request;
}

std::string sipResponse(std::string_view statusLine, const SipRequest& request) {
    std::string text(statusLine);
    text += '\n';
    for (const auto& [name, value] : request.headers) {
        if (!equalsIgnoringCase(name, "Content-Length")) {
            text += name + ": " + value + "\n";
        }
    }
    text += "Content-Length: 0\n\n";
    return text;
}

// ---- RTP -------------------------------------------------------------------------

std::vector<std::uint8_t> buildRtpPacket(const RtpHeader& header, std::size_t payloadBytes) {
    std::vector<std::uint8_t> packet(12 + payloadBytes, 0);
    packet[0] = 0x80;
    packet[1] = static_cast<std::uint8_t>((header.marker ? 0x80 : 0x00) | (header.payloadType & 0x7f));
    packet[2] = static_cast<std::uint8_t>(header.sequence >> 8);
    packet[3] = static_cast<std::uint8_t>(header.sequence);
    for (int i = 0; i < 4; ++i) {
        packet[4 + i] = static_cast<std::uint8_t>(header.timestamp >> (24 - 8 * i));
        packet[8 + i] = static_cast<std::uint8_t>(header.ssrc >> (24 - 8 * i));
    }
    return packet;
}

std::optional<RtpHeader> parseRtpPacket(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 12 || (data[0] >> 6) != 2) {
        return std::nullopt;
    }
    const bool padding = (data[0] & 0x20) != 0;
    const bool extension = (data[0] & 0x10) != 0;
    const std::size_t csrcCount = data[0] & 0x0f;
    std::size_t headerEnd = 12 + 4 * csrcCount;
    if (headerEnd > size) {
        return std::nullopt;
    }
    if (extension) {
        if (headerEnd + 4 > size) {
            return std::nullopt;
        }
        const std::size_t words = (std::size_t{data[headerEnd + 2]} << 8) | data[headerEnd + 3];
        headerEnd += 4 + 4 * words;
        if (headerEnd > size) {
            return std::nullopt;
        }
    }
    if (padding) {
        const std::size_t paddingBytes = data[size - 1];
        if (paddingBytes == 0 || paddingBytes > size - headerEnd) {
            return std::nullopt;
        }
    }
    RtpHeader header;
    header.marker = (data[1] & 0x80) != 0;
    header.payloadType = data[1] & 0x7f;
    header.sequence = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
    header.timestamp = (std::uint32_t{data[4]} << 24) | (std::uint32_t{data[5]} << 16) | (std::uint32_t{data[6]} << 8) |
                       data[7];
    header.ssrc = (std::uint32_t{data[8]} << 24) | (std::uint32_t{data[9]} << 16) | (std::uint32_t{data[10]} << 8) |
                  data[11];
    return header;
}

std::uint32_t rtpTimestampStep(std::uint32_t sampleRate, double delayMs) {
    if (delayMs <= 0) {
        return 0;
    }
    const double step = std::llround(static_cast<double>(sampleRate) * delayMs / 1000.0);
    return step > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(step);
}

std::uint64_t voipPacketCount(double callDurationMs, double delayMs) {
    if (delayMs <= 0 || callDurationMs <= 0) {
        return 0;
    }
    const double count = std::floor(callDurationMs / delayMs + 1e-9);
    return count >= 1e12 ? std::uint64_t{1000000000000} : static_cast<std::uint64_t>(count);
}

std::size_t rtpPayloadBytes(std::uint32_t sampleRate, std::uint32_t bitsPerSample, double delayMs) {
    if (delayMs <= 0) {
        return 0;
    }
    const double bytes = std::floor(static_cast<double>(sampleRate) * delayMs / 1000.0 * bitsPerSample / 8.0);
    return bytes >= static_cast<double>(maxRtpPayloadBytes) ? maxRtpPayloadBytes : static_cast<std::size_t>(bytes);
}

RtpFigures computeRtpFigures(const std::vector<RtpArrival>& arrivals, std::uint32_t clockRate, std::uint64_t bufferNs,
                             std::uint16_t firstSequence) {
    RtpFigures figures;
    if (arrivals.empty()) {
        return figures;
    }

    // Unwrap each number against the one that arrived before it, so a stream
    // that crosses 65535 -> 0 stays in order.
    std::map<std::int64_t, const RtpArrival*> bySequence;
    std::int64_t extended = arrivals.front().header.sequence;
    std::uint16_t previous = arrivals.front().header.sequence;
    for (const auto& arrival : arrivals) {
        extended += static_cast<std::int16_t>(static_cast<std::uint16_t>(arrival.header.sequence - previous));
        previous = arrival.header.sequence;
        bySequence[extended] = &arrival;
    }

    figures.numPackets = static_cast<std::int32_t>(bySequence.size());
    double jitter = 0;
    std::int64_t jitterSum = 0;
    std::int64_t excessSum = 0;
    const RtpArrival* before = nullptr;
    for (const auto& [sequence, arrival] : bySequence) {
        (void)sequence;
        if (before != nullptr) {
            const std::int64_t a = arrival->arrivalNs - before->arrivalNs;
            const auto t = static_cast<std::int32_t>(arrival->header.timestamp - before->header.timestamp);
            const std::int64_t e =
                clockRate == 0 ? 0 : static_cast<std::int64_t>(static_cast<double>(t) * 1e9 / clockRate);
            const std::int64_t d = a - e;
            const std::int64_t magnitude = d < 0 ? -d : d;
            figures.maxDelta = std::max(figures.maxDelta, magnitude);
            figures.skew += e - a;
            if (a > 0 && static_cast<std::uint64_t>(a) > bufferNs) {
                ++figures.intervalsOverBuffer;
                excessSum += a - static_cast<std::int64_t>(bufferNs);
            }
            jitter += (static_cast<double>(magnitude) - jitter) / 16.0;
            const auto whole = static_cast<std::int64_t>(jitter);
            figures.maxJitter = std::max(figures.maxJitter, whole);
            jitterSum += whole;
        }
        before = arrival;
    }
    figures.meanJitter = jitterSum / figures.numPackets;
    figures.meanExcessOverBuffer = figures.intervalsOverBuffer == 0 ? 0 : excessSum / figures.intervalsOverBuffer;

    std::uint16_t expected = firstSequence;
    std::int32_t run = 0;
    std::int32_t shortest = 0;
    std::int32_t longest = 0;
    auto closeRun = [&] {
        longest = std::max(longest, run);
        if (run >= 2 && (shortest == 0 || run < shortest)) {
            shortest = run;
        }
    };
    for (const auto& arrival : arrivals) {
        const auto ahead = static_cast<std::int16_t>(static_cast<std::uint16_t>(arrival.header.sequence - expected));
        if (ahead == 0) {
            ++run;
            expected = static_cast<std::uint16_t>(expected + 1);
        } else if (ahead > 0) {
            // A gap: the run ends, and a new one starts with this packet.
            ++figures.sequenceErrors;
            closeRun();
            run = 1;
            expected = static_cast<std::uint16_t>(arrival.header.sequence + 1);
        } else {
            // Late or again: out of place, but it breaks neither the run nor the expectation.
            ++figures.sequenceErrors;
        }
    }
    closeRun();
    figures.longSequence = longest;
    figures.shortSequence = shortest != 0 ? shortest : longest;
    return figures;
}

std::string voipResultText(const RtpFigures& f) {
    return "VOIPRESULT " + std::to_string(f.maxJitter) + " " + std::to_string(f.meanJitter) + " " +
           std::to_string(f.maxDelta) + " " + std::to_string(f.skew) + " " + std::to_string(f.numPackets) + " " +
           std::to_string(f.sequenceErrors) + " " + std::to_string(f.shortSequence) + " " +
           std::to_string(f.longSequence) + " " + std::to_string(f.intervalsOverBuffer) + " " +
           std::to_string(f.meanExcessOverBuffer);
}

std::string udpResultText(std::uint64_t received, std::uint64_t echoed) {
    return "RCV " + std::to_string(received) + " " + std::to_string(echoed);
}

}  // namespace tervane::testing::qos_peer
