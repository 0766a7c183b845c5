// Turning the tasks of a control document into the task configurations of a run.

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cctype>

#include "RunnerConfiguration.h"
#include "dto/LmapControlDto.h"
#include "dto/MeasurementTypeParameters.h"
#include "helper/SentryHelper.h"
#include "service/Log.h"
#include "service/MeasurementExecutorService.h"
#include "tasks/EngineTaskConfigurations.h"

namespace tervane::measurement_library {

namespace {

void sortByGroup(std::vector<TaskConfiguration*>& list) {
    std::sort(list.begin(), list.end(), [](const TaskConfiguration* a, const TaskConfiguration* b) {
        return a->concurrency_group < b->concurrency_group;
    });
}

QoSMeasurementTypeParameters* qosParametersOf(std::vector<LmapOptionDto>& options) {
    for (auto& option : options) {
        if (auto* parameters = dynamic_cast<QoSMeasurementTypeParameters*>(option.measurement_parameters.get())) {
            return parameters;
        }
    }
    return nullptr;
}

// Options without parameters go into the table; the first value of a name stays.
void collectOptionValues(const std::vector<LmapOptionDto>& options, MeasurementTypeParameters& parameters) {
    for (const auto& option : options) {
        if (!option.measurement_parameters) {
            parameters.optionValues.emplace(option.name, option.value);
        }
    }
}

std::string valueOr(const std::unordered_map<std::string, std::string>& values, const std::string& key,
                    const std::string& fallback) {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

struct QosServer {
    std::string port;
    std::string address;
};

// Takes the QoS control server from the parameters' option table into the run
// configuration (when there is one) and hands port and address on to the objectives.
QosServer applyQosServer(const QoSMeasurementTypeParameters& parameters, RunnerConfiguration* runnerConfiguration,
                         Poco::Logger& logger) {
    QosServer server{valueOr(parameters.optionValues, "server_port", "443"),
                     valueOr(parameters.optionValues, "server_addr", "")};
    if (runnerConfiguration != nullptr) {
        try {
            runnerConfiguration->qosServerPort = std::stoi(server.port);
        } catch (const std::exception& e) {
            poco_error_f2(logger, "Error parsing qqs server port (%s): %s", server.port, std::string(e.what()));
            SentryHelper::captureException(e);
        }
        runnerConfiguration->qosServerHost = server.address;
        runnerConfiguration->qosServerEncryption = upper(valueOr(parameters.optionValues, "encryption", "")) == "TRUE";
    }
    return server;
}

}  // namespace

std::vector<TaskConfiguration*> MeasurementExecutorService::parseIntoTaskConfiguration(LmapControlDto& document) const {
    std::vector<TaskConfiguration*> list;
    uint32_t programCounter = 0;
    const auto& start = startMeasurementParameters;
    try {
        for (auto& task : document.tasks) {
            if (task.name == "SPEED") {
                if (start && !start->performSpeed) continue;
                // An earlier speed configuration may already be in the list: it
                // stays alive with the document instead of being destroyed.
                if (document.speedTaskConfiguration) {
                    document.supersededSpeedTaskConfigurations.push_back(std::move(document.speedTaskConfiguration));
                }
                document.speedTaskConfiguration = std::make_unique<VylTaskConfiguration>();
                auto& speed = *document.speedTaskConfiguration;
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
                list.push_back(&speed);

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
                QoSMeasurementTypeParameters* parameters = qosParametersOf(task.option);
                if (parameters == nullptr) continue;
                collectOptionValues(task.option, *parameters);
                const auto [port, address] = applyQosServer(*parameters, runnerConfiguration, logger);
                for (auto& [typeName, configurations] : parameters->objectives) {
                    if (start) {
                        auto wanted = start->performQosType.find(typeName);
                        if (wanted == start->performQosType.end() || !wanted->second) continue;
                    }
                    for (auto& configuration : configurations) {
                        if (!configuration) continue;
                        configuration->server_port = port;
                        configuration->server_addr = address;
                        configuration->agent_uuid = runnerConfiguration ? runnerConfiguration->agentUuid : "";
                        configuration->concurrency_group += 200;
                        if (logger.information()) {
                            logger.information(Poco::format("Adding task configuration: %s with uid: %s, cc: %u",
                                                            configuration->qostest, configuration->qos_test_uid,
                                                            static_cast<unsigned>(configuration->concurrency_group)));
                        }
                        list.push_back(configuration.get());
                    }
                }
                sortByGroup(list);
            } else if (task.name.rfind("PROGRAM_", 0) == 0) {
                ProgramTaskTypeParameters parameters;
                collectOptionValues(task.option, parameters);
                auto program = std::make_unique<ProgramTaskConfiguration>();
                program->taskName = task.name;
                program->program = task.program;
                program->arguments = valueOr(parameters.optionValues, "arguments", "");
                program->concurrency_group = programCounter++;
                if (logger.information()) {
                    logger.information(Poco::format("Adding program task %s, cc: %u", program->taskName,
                                                    static_cast<unsigned>(program->concurrency_group)));
                }
                list.push_back(program.get());
                document.programTaskConfigurations.push_back(std::move(program));
            }
        }
    } catch (const std::exception& e) {
        poco_error_f1(logger, "Error parsing task configuration: %s", std::string(e.what()));
        SentryHelper::captureException(e);
    }
    return list;
}

std::vector<TaskConfiguration*> MeasurementExecutorService::parseIntoTaskConfiguration(
    LmapControlDto& document, const std::string& startEvent) const {
    std::vector<TaskConfiguration*> list;
    auto schedule = std::find_if(document.schedules.begin(), document.schedules.end(),
                                 [&](const LmapScheduleDto& s) { return s.start == startEvent; });
    if (schedule == document.schedules.end()) {
        return list;
    }
    for (auto& action : schedule->action) {
        if (action.task != "QOS") continue;
        QoSMeasurementTypeParameters* parameters = qosParametersOf(action.option);
        if (parameters == nullptr) continue;
        collectOptionValues(action.option, *parameters);
        const auto [port, address] = applyQosServer(*parameters, runnerConfiguration, logger);
        for (auto& [typeName, configurations] : parameters->objectives) {
            for (auto& configuration : configurations) {
                if (!configuration) continue;
                configuration->server_port = port;
                configuration->server_addr = address;
                configuration->agent_uuid = runnerConfiguration ? runnerConfiguration->agentUuid : "";
                poco_information_f2(logger, "Adding task configuration: %s with uid: %s", configuration->qostest,
                                    configuration->qos_test_uid);
                list.push_back(configuration.get());
            }
        }
        sortByGroup(list);
    }
    return list;
}

}  // namespace tervane::measurement_library
