// Turning the tasks of a control document into the task configurations of a run.

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>
#include <unordered_map>

#include "RunnerConfiguration.h"
#include "dto/LmapControlDto.h"
#include "dto/MeasurementTypeParameters.h"
#include "helper/OptionValue.h"
#include "helper/SentryHelper.h"
#include "service/Log.h"
#include "service/MeasurementExecutorService.h"
#include "service/RunTaskConfigurations.h"
#include "tasks/EngineTaskConfigurations.h"
#include "tasks/QosTaskConfigurations.h"

namespace tervane::measurement_library {

namespace {

using OptionValues = std::unordered_map<std::string, std::string>;

const QoSMeasurementTypeParameters* qosParametersOf(const std::vector<LmapOptionDto>& options) {
    for (const auto& option : options) {
        if (auto* parameters = dynamic_cast<const QoSMeasurementTypeParameters*>(option.measurement_parameters.get())) {
            return parameters;
        }
    }
    return nullptr;
}

// Options without parameters go into the table; the first value of a name
// stays. The table starts from the one the document read, if any.
OptionValues collectOptionValues(const std::vector<LmapOptionDto>& options, OptionValues values = {}) {
    for (const auto& option : options) {
        if (!option.measurement_parameters) {
            values.emplace(option.name, option.value);
        }
    }
    return values;
}

std::string valueOr(const OptionValues& values, const std::string& key, const std::string& fallback) {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

struct NumberMember {
    const char* name;
    const std::string* text;
    OptionValue::Range range;
};

// The numbers an objective carries as text, each checked against its range
// once here, so that no test later cuts a value to fit (a port of 112081
// would reach the socket as 46545) or takes "6142abc" for 6142. Empty texts
// are left to the tests, which refuse what they need and lack.
std::vector<NumberMember> numberMembersOf(const TaskConfiguration& objective) {
    std::vector<NumberMember> members{{"timeout", &objective.timeout, OptionValue::nanoseconds}};
    if (const auto* tcp = dynamic_cast<const TcpTaskConfiguration*>(&objective)) {
        members.push_back({"in_port", &tcp->in_port, OptionValue::port});
        members.push_back({"out_port", &tcp->out_port, OptionValue::port});
    } else if (const auto* udp = dynamic_cast<const UdpTaskConfiguration*>(&objective)) {
        members.push_back({"out_port", &udp->out_port, OptionValue::port});
        members.push_back({"out_num_packets", &udp->out_num_packets, OptionValue::count});
        members.push_back({"delay", &udp->delay, OptionValue::nanoseconds});
    } else if (const auto* sip = dynamic_cast<const SipTaskConfiguration*>(&objective)) {
        members.push_back({"port", &sip->port, OptionValue::port});
        members.push_back({"count", &sip->count, OptionValue::count});
        members.push_back({"call_duration", &sip->call_duration, OptionValue::nanoseconds});
    } else if (const auto* proxy = dynamic_cast<const NonTransparentProxyTaskConfiguration*>(&objective)) {
        members.push_back({"port", &proxy->port, OptionValue::port});
    } else if (const auto* voip = dynamic_cast<const VoipTaskConfiguration*>(&objective)) {
        members.push_back({"out_port", &voip->out_port, OptionValue::port});
        members.push_back({"call_duration", &voip->call_duration, OptionValue::nanoseconds});
    }
    return members;
}

}  // namespace

std::string objectiveNumberRefusals(const TaskConfiguration& objective) {
    std::string refusals;
    for (const NumberMember& member : numberMembersOf(objective)) {
        if (member.text->empty()) continue;
        if (auto refusal = OptionValue::refusal(member.name, *member.text, member.range)) {
            refusals += (refusals.empty() ? "" : "; ") + *refusal;
        }
    }
    return refusals;
}

namespace {

// How one QoS action or task becomes configurations: the whole document's
// conversion honours the start parameters and moves the objectives behind the
// other tasks' groups; a schedule's conversion takes every objective as it is.
struct QosObjectiveRule {
    const StartMeasurementParameters* startParameters;
    uint32_t groupOffset;
    bool logGroup;
};

// The QoS control server of the options into the run configuration (when
// there is one), then a copy of every objective the rule keeps, with that
// server and the run's agent; false when the options carry no QoS parameters.
bool addQosObjectives(const std::vector<LmapOptionDto>& options, const QosObjectiveRule& rule,
                      RunnerConfiguration* runnerConfiguration, Poco::Logger& logger, RunTaskConfigurations& run) {
    const QoSMeasurementTypeParameters* parameters = qosParametersOf(options);
    if (parameters == nullptr) {
        return false;
    }
    const OptionValues values = collectOptionValues(options, parameters->optionValues);
    const std::string port = valueOr(values, "server_port", "443");
    const std::string address = valueOr(values, "server_addr", "");
    if (runnerConfiguration != nullptr) {
        if (const auto parsed = OptionValue::parsePort(port)) {
            runnerConfiguration->qosServerPort = *parsed;
        } else {
            poco_warning_f2(logger, "Error parsing qqs server port (%s): %s", port,
                            *OptionValue::refusal("server_port", port, OptionValue::port));
        }
        runnerConfiguration->qosServerHost = address;
        runnerConfiguration->qosServerEncryption = upper(valueOr(values, "encryption", "")) == "TRUE";
    }
    for (const auto& [typeName, configurations] : parameters->objectives) {
        if (rule.startParameters != nullptr) {
            const auto& wanted = rule.startParameters->performQosType;
            auto it = wanted.find(typeName);
            if (it == wanted.end() || !it->second) continue;
        }
        for (const auto& objective : configurations) {
            if (!objective) continue;
            if (const std::string refusals = objectiveNumberRefusals(*objective); !refusals.empty()) {
                poco_warning_f3(logger, "refused QoS objective %s with uid %s: %s", objective->qostest,
                                objective->qos_test_uid, refusals);
                continue;
            }
            // A group the offset would wrap around would run first, ahead
            // of the groups it was meant to follow.
            if (objective->concurrency_group > std::numeric_limits<uint32_t>::max() - rule.groupOffset) {
                if (logger.warning()) {
                    logger.warning(Poco::format(
                        "refused QoS objective %s with uid %s: its concurrency group %u leaves no room for the "
                        "offset %u",
                        objective->qostest, objective->qos_test_uid, static_cast<unsigned>(objective->concurrency_group),
                        static_cast<unsigned>(rule.groupOffset)));
                }
                continue;
            }
            TaskConfiguration& configuration = run.add(objective->clone());
            configuration.server_port = port;
            configuration.server_addr = address;
            configuration.agent_uuid = runnerConfiguration ? runnerConfiguration->agentUuid : "";
            configuration.concurrency_group += rule.groupOffset;
            if (!logger.information()) continue;
            if (rule.logGroup) {
                logger.information(Poco::format("Adding task configuration: %s with uid: %s, cc: %u",
                                                configuration.qostest, configuration.qos_test_uid,
                                                static_cast<unsigned>(configuration.concurrency_group)));
            } else {
                logger.information(Poco::format("Adding task configuration: %s with uid: %s", configuration.qostest,
                                                configuration.qos_test_uid));
            }
        }
    }
    run.sortByGroup();
    return true;
}

}  // namespace

RunTaskConfigurations MeasurementExecutorService::parseIntoTaskConfiguration(const LmapControlDto& document) const {
    RunTaskConfigurations run;
    uint32_t programCounter = 0;
    const auto& start = startMeasurementParameters;
    try {
        for (const auto& task : document.tasks) {
            if (task.name == "SPEED") {
                if (start && !start->performSpeed) continue;
                auto made = std::make_unique<VylTaskConfiguration>();
                auto& speed = *made;
                speed.concurrency_group = 50;
                speed.timeout = "120000000000";
                std::string serverName;
                std::string serverLocation;
                // Each number once into its typed member; a value out of its
                // range leaves the default and is told, naming the option.
                const auto readNumber = [this](const LmapOptionDto& option, OptionValue::Range range, auto& target,
                                               const char* failureText) {
                    if (const auto parsed = OptionValue::parse(option.value, range)) {
                        target = static_cast<std::remove_reference_t<decltype(target)>>(*parsed);
                    } else {
                        poco_warning_f1(logger, failureText, *OptionValue::refusal(option.name, option.value, range));
                    }
                };
                for (const auto& option : task.option) {
                    if (option.name == "server_name") {
                        serverName = option.value;
                    } else if (option.name == "server_location") {
                        serverLocation = option.value;
                    } else if (option.name == "server_addr") {
                        speed.host = option.value;
                    } else if (option.name == "server_port") {
                        readNumber(option, OptionValue::port, speed.port, "failed to parse port w/error: %s");
                    } else if (option.name == "server_port_udp") {
                        readNumber(option, OptionValue::port, speed.port_udp, "failed to parse port w/error: %s");
                    } else if (option.name == "encryption") {
                        speed.use_tls = option.value == "true";
                    } else if (option.name == "skip_certificate_validation") {
                        speed.skip_certificate_validation = option.value == "true";
                    } else if (option.name == "auth_token") {
                        speed.auth_token = option.value;
                    } else if (option.name == "download_duration_seconds") {
                        readNumber(option, OptionValue::phaseSeconds, speed.download_duration_seconds,
                                   "failed to parse download_duration_seconds w/error: %s");
                    } else if (option.name == "upload_duration_seconds") {
                        readNumber(option, OptionValue::phaseSeconds, speed.upload_duration_seconds,
                                   "failed to parse upload_duration_seconds w/error: %s");
                    }
                }
                if (start) {
                    speed.perform_rtt = start->performRttMeasurement;
                    speed.perform_download = start->performDownloadMeasurement;
                    speed.perform_upload = start->performUploadMeasurement;
                }
                if (logger.information()) {
                    logger.information(Poco::format("Adding VYL task %s, cc: %u", speed.qostest,
                                                    static_cast<unsigned>(speed.concurrency_group)));
                }
                // A further SPEED task adds a further configuration: each stays with the run.
                run.add(std::move(made));

                vyl::IntermediateMeasurementCallback info;
                info.currentPhase = "info";
                info.serverName = serverName;
                info.serverLocation = serverLocation;
                const auto& provider = document.additional_response_info;
                for (const auto* candidate :
                     {&provider.provider_short_name, &provider.provider_name, &provider.public_ip_as_name}) {
                    if (*candidate && !(*candidate)->empty()) {
                        info.providerName = **candidate;
                        break;
                    }
                }
                info.agentPublicIp = provider.public_ip.value_or("");
                vyl::Log::onIntermediateResult(info);
            } else if (task.name == "QOS") {
                if (start && !start->performQos) continue;
                const QosObjectiveRule rule{start.get(), 200, true};
                addQosObjectives(task.option, rule, runnerConfiguration, logger, run);
            } else if (task.name.rfind("PROGRAM_", 0) == 0) {
                const OptionValues values = collectOptionValues(task.option);
                auto program = std::make_unique<ProgramTaskConfiguration>();
                program->taskName = task.name;
                program->program = task.program;
                program->arguments = valueOr(values, "arguments", "");
                program->concurrency_group = programCounter++;
                if (logger.information()) {
                    logger.information(Poco::format("Adding program task %s, cc: %u", program->taskName,
                                                    static_cast<unsigned>(program->concurrency_group)));
                }
                run.add(std::move(program));
            }
        }
    } catch (const std::exception& e) {
        poco_error_f1(logger, "Error parsing task configuration: %s", std::string(e.what()));
        SentryHelper::captureException(e);
    }
    return run;
}

RunTaskConfigurations MeasurementExecutorService::parseIntoTaskConfiguration(const LmapControlDto& document,
                                                                             const std::string& startEvent) const {
    RunTaskConfigurations run;
    auto schedule = std::find_if(document.schedules.begin(), document.schedules.end(),
                                 [&](const LmapScheduleDto& s) { return s.start == startEvent; });
    if (schedule == document.schedules.end()) {
        return run;
    }
    const QosObjectiveRule rule{nullptr, 0, false};
    for (const auto& action : schedule->action) {
        if (action.task != "QOS") continue;
        addQosObjectives(action.option, rule, runnerConfiguration, logger, run);
    }
    return run;
}

}  // namespace tervane::measurement_library
