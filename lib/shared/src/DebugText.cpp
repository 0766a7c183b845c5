#include "JsonText.h"
#include "shared/client/Command.h"
#include "shared/client/VarloFeedback.h"

namespace shared::client {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string text(Duration d) { return format_duration(d); }
std::string text(std::uint64_t v) { return std::to_string(v); }
std::string text(std::uint32_t v) { return std::to_string(v); }
std::string text(std::uint8_t v) { return std::to_string(v); }

template <class A, class B>
std::string text(const std::pair<A, B>& pair) {
    return "(" + text(pair.first) + ", " + text(pair.second) + ")";
}

template <class T>
std::string text(const std::vector<T>& list) {
    std::string out = "[";
    for (std::size_t k = 0; k < list.size(); ++k) {
        out += (k > 0 ? ", " : "") + text(list[k]);
    }
    return out + "]";
}

template <class T>
std::string text(const Expected<T>& outcome) {
    return outcome ? "Ok(" + text(*outcome) + ")" : "Err(" + detail::quotedText(outcome.error()) + ")";
}

std::string text(const VarloFeedback::StreamInfo& info) {
    return info ? "Some(" + result::to_debug_string(*info) + ")" : "None";
}

std::string call(std::string_view name, const std::string& arguments) {
    return std::string(name) + "(" + arguments + ")";
}

}  // namespace

std::string to_debug_string(const RttTcpPingParams& params) {
    return "RttTcpPingParams { runner_id: " + text(params.runner_id) + ", num_pings: " + text(params.num_pings) +
           ", ping_interval: " + text(params.ping_interval) + ", timebox: " + text(params.timebox) +
           ", payload_size: " + text(params.payload_size) + " }";
}

std::string to_debug_string(const Command& command) {
    return std::visit(
        Overloaded{
            [](const Command::DownlinkPretest& c) { return call("DownlinkPretest", text(c.duration)); },
            [](const Command::DownlinkTest& c) { return call("DownlinkTest", text(c.duration)); },
            [](const Command::UplinkPretest& c) { return call("UplinkPretest", text(c.duration)); },
            [](const Command::UplinkTest& c) { return call("UplinkTest", text(c.duration)); },
            [](const Command::RttTcpPing& c) { return call("RttTcpPing", to_debug_string(c.params)); },
            [](const Command::Quit& c) {
                return call("Quit", c.runner_id ? "Some(" + text(*c.runner_id) + ")" : std::string("None"));
            },
        },
        command.value);
}

std::string to_debug_string(const VarloFeedback& feedback) {
    using F = VarloFeedback;
    return std::visit(
        Overloaded{
            [](const F::DownlinkPretestAck&) { return std::string("DownlinkPretestAck"); },
            [](const F::DownlinkPretestCompleted& f) { return call("DownlinkPretestCompleted", text(f.pretest_result)); },
            [](const F::DownlinkTestAck& f) {
                return call("DownlinkTestAck", text(f.runner_id) + ", " + text(f.stream_info));
            },
            [](const F::DownlinkTestProgress& f) {
                return call("DownlinkTestProgress", text(f.runner_id) + ", " + text(f.elapsed) + ", " + text(f.bytes));
            },
            [](const F::DownlinkTestCompleted& f) {
                return call("DownlinkTestCompleted", text(f.runner_id) + ", " + text(f.test_result));
            },
            [](const F::UplinkPretestAck&) { return std::string("UplinkPretestAck"); },
            [](const F::UplinkPretestCompleted& f) { return call("UplinkPretestCompleted", text(f.pretest_result)); },
            [](const F::UplinkTestAck& f) {
                return call("UplinkTestAck", text(f.runner_id) + ", " + text(f.stream_info));
            },
            [](const F::UplinkTestProgress& f) {
                return call("UplinkTestProgress", text(f.runner_id) + ", " + text(f.elapsed) + ", " + text(f.bytes));
            },
            [](const F::UplinkTestCompleted& f) {
                return call("UplinkTestCompleted", text(f.runner_id) + ", " + text(f.test_result));
            },
            [](const F::RttTcpPingAck& f) {
                return call("RttTcpPingAck", text(f.runner_id) + ", " + text(f.stream_info));
            },
            [](const F::RttTcpPingProgress& f) { return call("RttTcpPingProgress", text(f.pings_done)); },
            [](const F::RttTcpPong& f) { return call("RttTcpPong", text(f.pong_result)); },
        },
        feedback.value);
}

}  // namespace shared::client
