// Turning the tasks of a control document into the task configurations of a run.

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "RunnerConfiguration.h"
#include "dto/LmapControlDto.h"
#include "dto/MeasurementTypeParameters.h"
#include "helper/SentryHelper.h"
#include "service/Log.h"
#include "service/MeasurementExecutorService.h"
#include "service/RunTaskConfigurations.h"
#include "tasks/EngineTaskConfigurations.h"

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
        try {
            runnerConfiguration->qosServerPort = std::stoi(port);
        } catch (const std::exception& e) {
            poco_error_f2(logger, "Error parsing qqs server port (%s): %s", port, std::string(e.what()));
            SentryHelper::captureException(e);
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
                const auto readInt = [this](const std::string& value, int32_t& target, const char* failureText) {
                    try {
                        target = std::stoi(value);
                    } catch (const std::exception& e) {
                        poco_error_f1(logger, failureText, std::string(e.what()));
                        SentryHelper::captureException(e);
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
                        readInt(option.value, speed.port, "failed to parse port w/error: %s");
                    } else if (option.name == "server_port_udp") {
                        readInt(option.value, speed.port_udp, "failed to parse port w/error: %s");
                    } else if (option.name == "encryption") {
                        speed.use_tls = option.value == "true";
                    } else if (option.name == "skip_certificate_validation") {
                        speed.skip_certificate_validation = option.value == "true";
                    } else if (option.name == "auth_token") {
                        speed.auth_token = option.value;
                    } else if (option.name == "download_duration_seconds") {
                        readInt(option.value, speed.download_duration_seconds,
                                "failed to parse download_duration_seconds w/error: %s");
                    } else if (option.name == "upload_duration_seconds") {
                        readInt(option.value, speed.upload_duration_seconds,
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
