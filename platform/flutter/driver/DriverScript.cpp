#include "DriverScript.h"

#include <charconv>

#include "platform_foundation/JSONSerialization.h"

namespace tervane::platform::flutter::driver {

namespace {

constexpr std::int64_t kLongestSleepMs = 24LL * 3600 * 1000;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The next whitespace-free word; `rest` moves past it.
std::string_view word(std::string_view& rest) {
    rest = trim(rest);
    const auto end = rest.find_first_of(" \t");
    const std::string_view w = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : trim(rest.substr(end));
    return w;
}

bool number(std::string_view text, std::int64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool arguments(std::string_view text, foundation::Value& out, std::string& error) {
    if (text.empty()) {
        return true;
    }
    foundation::Error reason("", 0);
    auto value = foundation::JSONSerialization::JSONObjectWithData(text, {.fragmentsAllowed = true}, &reason);
    if (!value) {
        error = "the arguments are not JSON: " + reason.localizedDescription();
        return false;
    }
    out = std::move(*value);
    return true;
}

}  // namespace

bool parseStep(std::string_view text, std::optional<Step>& step, std::string& error) {
    step.reset();
    std::string_view rest = trim(text);
    if (rest.empty() || rest.front() == '#') {
        return true;
    }
    const std::string_view command = word(rest);
    Step s;
    auto needChannel = [&](std::string_view what) {
        s.channel = std::string(word(rest));
        if (s.channel.empty()) {
            error = std::string(what) + " needs a channel";
            return false;
        }
        return true;
    };
    auto noMore = [&](std::string_view what) {
        if (!rest.empty()) {
            error = std::string(what) + " takes nothing more";
            return false;
        }
        return true;
    };

    if (command == "call" || command == "listen" || command == "cancel") {
        s.kind = command == "call" ? Step::Kind::Call : command == "listen" ? Step::Kind::Listen : Step::Kind::Cancel;
        if (!needChannel(command)) return false;
        if (s.kind == Step::Kind::Call) {
            s.method = std::string(word(rest));
            if (s.method.empty()) {
                error = "call needs a method";
                return false;
            }
        } else {
            s.method = std::string(command);
        }
        if (!arguments(rest, s.arguments, error)) return false;
    } else if (command == "close") {
        s.kind = Step::Kind::Close;
        if (!noMore("close")) return false;
    } else if (command == "send") {
        s.kind = Step::Kind::Send;
        s.raw = std::string(rest);
        if (s.raw.empty()) {
            error = "send needs a line";
            return false;
        }
    } else if (command == "sleep") {
        s.kind = Step::Kind::Sleep;
        if (!number(word(rest), s.number) || s.number < 0 || s.number > kLongestSleepMs || !rest.empty()) {
            error = "sleep needs a number of milliseconds (0 to " + std::to_string(kLongestSleepMs) + ")";
            return false;
        }
    } else if (command == "wait") {
        const std::string_view what = word(rest);
        if (what == "reply") {
            s.kind = Step::Kind::WaitReply;
            if (!rest.empty() && (!number(word(rest), s.number) || s.number < 1)) {
                error = "wait reply takes an id of 1 or more";
                return false;
            }
            if (!noMore("wait reply")) return false;
        } else if (what == "event") {
            s.kind = Step::Kind::WaitEvent;
            if (!needChannel("wait event")) return false;
            s.number = 1;
            if (!rest.empty() && (!number(word(rest), s.number) || s.number < 1)) {
                error = "wait event takes a count of 1 or more";
                return false;
            }
            if (!noMore("wait event")) return false;
        } else if (what == "end") {
            s.kind = Step::Kind::WaitEnd;
            if (!needChannel("wait end") || !noMore("wait end")) return false;
        } else if (what == "closed") {
            s.kind = Step::Kind::WaitClosed;
            if (!noMore("wait closed")) return false;
        } else {
            error = "wait for what: reply, event, end or closed";
            return false;
        }
    } else {
        error = "unknown step \"" + std::string(command) + "\"";
        return false;
    }
    step = std::move(s);
    return true;
}

bool parseScript(std::string_view text, std::string_view origin, std::vector<Step>& steps, std::string& error) {
    std::size_t lineNumber = 0;
    while (!text.empty() || lineNumber == 0) {
        ++lineNumber;
        const auto newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        std::optional<Step> step;
        std::string reason;
        if (!parseStep(line, step, reason)) {
            error = std::string(origin) + ":" + std::to_string(lineNumber) + ": " + reason;
            return false;
        }
        if (step) {
            step->origin = std::string(origin) + ":" + std::to_string(lineNumber);
            steps.push_back(std::move(*step));
        }
        if (newline == std::string_view::npos) {
            break;
        }
    }
    return true;
}

bool checkSteps(const std::vector<Step>& steps, std::string& error) {
    std::int64_t sent = 0;
    for (const Step& step : steps) {
        if (step.sendsMessage()) {
            ++sent;
        } else if (step.kind == Step::Kind::WaitReply && (sent == 0 || step.number > sent)) {
            error = step.origin + ": wait reply " + (step.number ? std::to_string(step.number) + " " : "") +
                    "comes before that call";
            return false;
        }
    }
    return true;
}

}  // namespace tervane::platform::flutter::driver
