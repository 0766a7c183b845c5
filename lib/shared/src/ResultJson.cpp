#include "JsonText.h"
#include "platform_text/JsonString.h"
#include "shared/FloatText.h"
#include "shared/client/result/MeasurementResult.h"

namespace shared::detail {

std::string quotedText(std::string_view text) {
    std::string out;
    tervane::platform::text::appendJsonString(out, text);
    return out;
}

}  // namespace shared::detail

namespace shared::client::result {

namespace {

// Writes the members of one JSON object and keeps track of the separating commas, so that
// flattened parts can add their keys to the object of their owner.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectWriter() { out_ += '}'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    std::string& key(std::string_view name) {
        if (!first_) {
            out_ += ',';
        }
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }

    void number(std::string_view name, std::uint64_t value) { key(name) += std::to_string(value); }
    void duration(std::string_view name, Duration value) { number(name, to_nanos(value)); }
    template <class T>
    void optionalNumber(std::string_view name, const std::optional<T>& value) {
        if (value) {
            number(name, *value);
        }
    }
    void optionalDuration(std::string_view name, const std::optional<Duration>& value) {
        if (value) {
            duration(name, *value);
        }
    }

private:
    std::string& out_;
    bool first_ = true;
};

void writeParameter(std::string& out, const std::optional<ConnectionStreamInfoParameter>& parameter) {
    if (!parameter) {
        out += "null";
        return;
    }
    ObjectWriter object(out);
    auto text = [&](std::string_view name, const std::optional<std::string>& value) {
        std::string& target = object.key(name);
        value ? tervane::platform::text::appendJsonString(target, *value) : void(target += "null");
    };
    auto port = [&](std::string_view name, const std::optional<std::uint16_t>& value) {
        object.key(name) += value ? std::to_string(*value) : "null";
    };
    text("local_ip", parameter->local_ip);
    port("local_port", parameter->local_port);
    text("remote_ip", parameter->remote_ip);
    port("remote_port", parameter->remote_port);
}

void writeStreamInfo(std::string& out, const ConnectionStreamInfo& info) {
    ObjectWriter object(out);
    writeParameter(object.key("client"), info.client);
    writeParameter(object.key("server"), info.server);
}

void writeStreamInfos(ObjectWriter& object, const std::optional<std::vector<ConnectionStreamInfo>>& infos) {
    if (!infos) {
        return;
    }
    std::string& out = object.key("connection_stream_info");
    out += '[';
    for (std::size_t k = 0; k < infos->size(); ++k) {
        if (k > 0) {
            out += ',';
        }
        writeStreamInfo(out, (*infos)[k]);
    }
    out += ']';
}

void writeDurationInfo(ObjectWriter& object, const std::optional<PhaseDurationInfo>& info) {
    if (info) {
        object.optionalDuration("relative_start_time_ns", info->relative_start_time_ns);
        object.optionalDuration("duration_ns", info->duration_ns);
    }
}

void writeStatistics(ObjectWriter& object, std::string_view prefix, const std::optional<Statistics>& stats) {
    if (!stats) {
        return;
    }
    const std::string p(prefix);
    object.optionalDuration(p + "min_ns", stats->min_ns);
    object.optionalDuration(p + "max_ns", stats->max_ns);
    object.optionalDuration(p + "avg_ns", stats->avg_ns);
    object.optionalDuration(p + "med_ns", stats->med_ns);
    object.optionalDuration(p + "std_dev_ns", stats->std_dev_ns);
    object.optionalNumber(p + "var_ns", stats->var_ns);
}

void writeRttResult(ObjectWriter& object, const std::optional<RttResult>& rtt) {
    if (!rtt) {
        return;
    }
    writeDurationInfo(object, rtt->duration_info);
    object.optionalNumber("num_requested", rtt->num_requested);
    object.optionalNumber("num_sent", rtt->num_sent);
    writeStatistics(object, "rtt_", rtt->rtt_stats);
    writeStatistics(object, "jitter_", rtt->jitter_stats);
    writeStreamInfos(object, rtt->connection_stream_info);
}

void writeRttInfo(ObjectWriter& object, const RttInfo& info) {
    object.duration("time_ns", info.time_ns);
    object.duration("rtt_ns", info.rtt_ns);
}

template <class T, class WriteElement>
void writeArray(std::string& out, const std::vector<T>& elements, WriteElement writeElement) {
    out += '[';
    for (std::size_t k = 0; k < elements.size(); ++k) {
        if (k > 0) {
            out += ',';
        }
        ObjectWriter element(out);
        writeElement(element, elements[k]);
    }
    out += ']';
}

void writeRttTcp(std::string& out, const RttTcpResult& tcp) {
    ObjectWriter object(out);
    writeRttResult(object, tcp.rtt_result);
    if (tcp.rtts) {
        writeArray(object.key("rtts"), *tcp.rtts, writeRttInfo);
    }
}

void writeRttUdp(std::string& out, const RttUdpResult& udp) {
    ObjectWriter object(out);
    writeRttResult(object, udp.rtt_result);
    if (udp.packet_loss) {
        object.key("packet_loss") += float_to_json(*udp.packet_loss);
    }
    object.optionalNumber("num_lost", udp.num_lost);
    object.optionalNumber("num_out_of_order", udp.num_out_of_order);
    if (udp.rtts) {
        writeArray(object.key("rtts"), *udp.rtts, [](ObjectWriter& element, const RttUdpInfo& ping) {
            if (ping.rtt_info) {
                writeRttInfo(element, *ping.rtt_info);
            }
            if (ping.l) {
                element.key("l") += "true";
            }
            if (ping.o) {
                element.key("o") += "true";
            }
            element.optionalNumber("i", ping.i);
        });
    }
}

void writeThroughput(std::string& out, const ThroughputResult& throughput) {
    ObjectWriter object(out);
    writeDurationInfo(object, throughput.duration_info);
    object.optionalDuration("pretest_duration_ns", throughput.pretest_duration_ns);
    object.optionalNumber("bytes", throughput.bytes);
    object.optionalNumber("bps", throughput.bps);
    if (throughput.raw_data) {
        ObjectWriter streams(object.key("raw_data"));
        for (const auto& [index, samples] : *throughput.raw_data) {
            writeArray(streams.key(std::to_string(index)), samples,
                       [](ObjectWriter& element, const ThroughputStreamResult& sample) {
                           element.duration("time_ns", sample.time_ns);
                           element.number("b", sample.b);
                       });
        }
    }
    writeStreamInfos(object, throughput.connection_stream_info);
}

std::string debugParameter(const std::optional<ConnectionStreamInfoParameter>& parameter) {
    if (!parameter) {
        return "None";
    }
    auto text = [](const std::optional<std::string>& value) {
        return value ? "Some(" + detail::quotedText(*value) + ")" : std::string("None");
    };
    auto port = [](const std::optional<std::uint16_t>& value) {
        return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
    };
    return "Some(ConnectionStreamInfoParameter { local_ip: " + text(parameter->local_ip) +
           ", local_port: " + port(parameter->local_port) + ", remote_ip: " + text(parameter->remote_ip) +
           ", remote_port: " + port(parameter->remote_port) + " })";
}

}  // namespace

void write_json(const MeasurementResult& result, std::string& out) {
    ObjectWriter object(out);
    if (result.rtt_tcp) {
        writeRttTcp(object.key("rtt_tcp"), *result.rtt_tcp);
    }
    if (result.rtt_udp) {
        writeRttUdp(object.key("rtt_udp"), *result.rtt_udp);
    }
    if (result.dl) {
        writeThroughput(object.key("dl"), *result.dl);
    }
    if (result.ul) {
        writeThroughput(object.key("ul"), *result.ul);
    }
    if (!result.errors.empty()) {
        ObjectWriter errors(object.key("errors"));
        for (const auto& [phase, text] : result.errors) {
            tervane::platform::text::appendJsonString(errors.key(phase), text);
        }
    }
}

std::string to_json(const MeasurementResult& result) {
    std::string out;
    write_json(result, out);
    return out;
}

std::string to_json(const ConnectionStreamInfo& info) {
    std::string out;
    writeStreamInfo(out, info);
    return out;
}

std::string to_debug_string(const ConnectionStreamInfo& info) {
    return "ConnectionStreamInfo { client: " + debugParameter(info.client) + ", server: " + debugParameter(info.server) +
           " }";
}

}  // namespace shared::client::result
