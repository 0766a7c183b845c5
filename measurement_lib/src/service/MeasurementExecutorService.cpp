#include "service/MeasurementExecutorService.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/Net.h>

#include <chrono>
#include <thread>
#include <stdexcept>

#include "RunnerConfiguration.h"
#include "TaskFactory.h"
#include "TaskRunner.h"
#include "dto/ApiResponse.h"
#include "dto/LmapControlDto.h"
#include "dto/LmapReportDto.h"
#include "dto/MeasurementResultResponse.h"
#include "dto/RegistrationRequest.h"
#include "dto/RegistrationResponse.h"
#include "helper/BoardIdBasicAuthProvider.h"
#include "helper/CommandLineHelper.h"
#include "helper/FileHelper.h"
#include "helper/LoggerConfigurationHelper.h"
#include "helper/MacOSSystemHelper.h"
#include "helper/NetworkHelper.h"
#include "helper/ProbeHelper.h"
#include "helper/SentryHelper.h"
#include "helper/UuidVerificationHelper.h"
#include "helper/BoostJsonHelper.h"
#include "helper/LogMasking.h"
#include "json/EnvelopeJson.h"
#include "json/IdentityJson.h"
#include "json/LmapControlJson.h"
#include "json/ReportJson.h"
#include "service/HttpConnectionService.h"
#include "service/HttpConnectionServiceJson.h"
#include "service/IpEchoService.h"
#include "service/RequestCreationService.h"
#include "service/RequestProcessorService.h"
#include "service/SysInfoCollector.h"

namespace tervane::measurement_library {

namespace {

int64_t systemClockMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Holds the one-measurement claim for the length of a call and gives it back
// on every way out.
// A call made inside a measurement on the thread that holds the claim (the
// executor calling its own steps) shares that claim.
class MeasurementExecutorService::RunClaim {
public:
    explicit RunClaim(MeasurementExecutorService& executor) : executor_(executor) {
        std::lock_guard lock(executor_.slotMutex_);
        if (executor_.runClaimed_) {
            nested_ = executor_.claimOwner_ == std::this_thread::get_id();
            return;
        }
        executor_.runClaimed_ = true;
        executor_.claimOwner_ = std::this_thread::get_id();
        executor_.wasStopped_ = false;
        acquired_ = true;
    }
    ~RunClaim() {
        if (acquired_) {
            std::lock_guard lock(executor_.slotMutex_);
            executor_.runClaimed_ = false;
            executor_.claimOwner_ = {};
        }
    }
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;
    bool held() const { return acquired_ || nested_; }

private:
    MeasurementExecutorService& executor_;
    bool acquired_ = false;
    bool nested_ = false;
};

MeasurementExecutorService::MeasurementExecutorService()
    : logger(Poco::Logger::get("MeasurementExecutorService")) {}

MeasurementExecutorService::~MeasurementExecutorService() = default;

MeasurementExecutorService* MeasurementExecutorService::get(RunnerConfiguration*) {
    static std::unique_ptr<MeasurementExecutorService> instance = std::make_unique<MeasurementExecutorService>();
    return instance.get();
}

bool MeasurementExecutorService::stopped() const { return wasStopped_.load(); }

std::unique_ptr<ApiResponse<MeasurementResultResponse>> MeasurementExecutorService::executeFullMeasurement(
    RunnerConfiguration& configuration, bool applyConfiguration, bool reloadLmapControlDto, bool allowRegistration) {
    // The whole call is one measurement: a stop that arrives while the agent
    // registers or the document loads is kept for it.
    RunClaim claim(*this);
    if (!claim.held()) {
        poco_error(logger, "Cannot run new measurement because there is a measurement running already.");
        return nullptr;
    }
    if (applyConfiguration) {
        configure(configuration);
    }
    if (!configuration.lmapControlDto || reloadLmapControlDto) {
        loadLmapControlDto(configuration, allowRegistration, reloadLmapControlDto);
        if (!configuration.lmapControlDto) {
            throw std::runtime_error("No lmap control dto loaded. Refusing measurement execution");
        }
    }
    if (stopped()) {
        poco_warning(logger, "Measurement was stopped, returning nullptr");
        return nullptr;
    }
    auto configurations = parseIntoTaskConfiguration(*configuration.lmapControlDto);
    if (configurations.empty()) {
        throw std::runtime_error("No valid tasks found. No measurements executed");
    }
    return executeMeasurements(configuration, configurations, configuration.collectorUrl, TransparentJsonResult());
}

void MeasurementExecutorService::configure(RunnerConfiguration& configuration) {
    runnerConfiguration = &configuration;
    CommandLineHelper::initializeExecutorNames(configuration.executorNames);
    LoggerConfigurationHelper::initializeLogger(&configuration);
    auto& connector = HttpConnectionService::get();
    auto& kreator = RequestCreationService::get();

    std::unique_ptr<Poco::Net::HTTPBasicCredentials> credentials;
    if (configuration.useBasicAuth) {
        credentials = BoardIdBasicAuthProvider().getCredentials();
    }
    if (!configuration.agentUuidFile.empty() && configuration.agentUuid.empty()) {
        // A file may end in a line break or hold anything at all; only a UUID counts.
        const std::string text = FileHelper::readFromFile(configuration.agentUuidFile);
        configuration.agentUuid = UuidVerificationHelper::normalizeAgentUuid(text).value_or("");
        if (configuration.agentUuid.empty() && !text.empty()) {
            poco_warning_f1(logger, "ignoring agentUuid file %s: it holds no agent identifier",
                            configuration.agentUuidFile);
        }
        SentryHelper::agentUuid = configuration.agentUuid;
        SentryHelper::options.reset();
        SentryHelper::updateSentryContext();
        poco_information_f1(logger, "read agentUuid (%s) from file", configuration.agentUuid);
    }
    const bool hasCredentials = credentials != nullptr;
    connector.configure(configuration.controllerUrl, configuration.collectorUrl, std::move(credentials));
    if (logger.information()) {
        logger.information(Poco::format(
            "Configuring connector inside MeasurementExecutorService with controllerUrl: %s, collectorUrl: %s, "
            "has credentials: %b",
            configuration.controllerUrl, configuration.collectorUrl, hasCredentials));
    }
    poco_information_f1(logger, "Configuring kreator inside MeasurementExecutorService with agentUuid: %s",
                        configuration.agentUuid);
    kreator.agentUuid = configuration.agentUuid.empty() ? std::nullopt : std::optional(configuration.agentUuid);
    kreator.selectedMeasurementPeerIdentifier.reset();
    startMeasurementParameters = configuration.startMeasurementParameters;
}

void MeasurementExecutorService::loadLmapControlDto(RunnerConfiguration& configuration, bool allowRegistration,
                                                    bool reloadLmapControlDto) const {
    auto& connector = HttpConnectionService::get();
    auto& kreator = RequestCreationService::get();

    if (!configuration.lmapControlDtoFile.empty()) {
        bool readFromFile = false;
        try {
            if (!configuration.lmapControlDto) {
                configuration.lmapControlDto = std::make_unique<LmapControlDto>();
            }
            poco_information_f1(logger, "Fetching lmapControlDto from path: %s", configuration.lmapControlDtoFile);
            const std::string text = FileHelper::readFromFile(configuration.lmapControlDtoFile);
            configuration.lmapControlDto = BoostJsonHelper::parseToStruct<std::unique_ptr<LmapControlDto>>(text);
            readFromFile = true;
        } catch (const std::exception& e) {
            poco_error_f1(logger, "Error during file read: %s", std::string(e.what()));
            SentryHelper::captureException(e);
        }
        if (readFromFile && !allowRegistration) {
            return;
        }
    }

    if (configuration.verifyAgentUuid && !configuration.agentUuid.empty()) {
        auto& identity = UuidVerificationHelper::get();
        if (identity.isKnownAgentUuid(configuration.agentUuid)) {
            poco_debug_f1(logger, "verified known uuid: %s. Proceeding as planned", configuration.agentUuid);
        } else {
            const std::string fresh = identity.fetchNewAgentUuid();
            if (identity.storeAgentUuid(fresh, configuration, "")) {
                poco_debug(logger, "Successfully stored the new agent uuid");
            } else {
                poco_debug(logger, "Could not store the new agent uuid");
            }
        }
    }

    if (allowRegistration && !configuration.controllerUrl.empty() && configuration.agentUuid.empty() &&
        !stopped()) {
        poco_information(logger, "Fetching information from controller (registering agent)");
        auto request = kreator.createRegistrationRequest();
        auto answer = connector.doRequest<ApiResponse<RegistrationResponse>, ApiRequest<RegistrationRequest>>(
            ServerResources::MEASUREMENT_AGENTS, request.get(), 10000);
        if (answer) {
            // An identifier that is no UUID goes nowhere: not into a file, not into a URL.
            const auto agentUuid = UuidVerificationHelper::normalizeAgentUuid(answer->data.agent_uuid);
            if (!agentUuid) {
                poco_error(logger, "the controller answered the registration without a valid agent identifier");
            } else {
                configuration.agentUuid = *agentUuid;
                if (const auto& collector = answer->data.settings.urls.collector_service) {
                    configuration.collectorUrl = *collector;
                }
                kreator.agentUuid = configuration.agentUuid;
                kreator.selectedMeasurementPeerIdentifier.reset();
                UuidVerificationHelper::get().storeAgentUuid(configuration.agentUuid, configuration, "");
            }
        }
    }

    const bool documentEmpty = !configuration.lmapControlDto || configuration.lmapControlDto->tasks.empty();
    if (!configuration.controllerUrl.empty() && (reloadLmapControlDto || documentEmpty) && !stopped()) {
        poco_information(logger, "Fetching lmapControlDto from controller");
        auto request = kreator.createLmapControlDto(&configuration);
        configuration.lmapControlDto =
            connector.doRequest<LmapControlDto, LmapControlDto>(ServerResources::MEASUREMENTS, request.get(), 10000);
    }

    if (!configuration.lmapControlDto) {
        poco_warning(logger, "Obtained lmap control dto is nullptr");
        return;
    }
    const LmapControlDto& document = *configuration.lmapControlDto;
    const auto collectorOption = [](const std::vector<LmapOptionDto>& options) -> std::optional<std::string> {
        for (const auto& option : options) {
            if (option.name == "result_collector_base_url" && !option.value.empty()) {
                return option.value;
            }
        }
        return std::nullopt;
    };
    for (const auto& schedule : document.schedules) {
        for (const auto& action : schedule.action) {
            if (auto url = collectorOption(action.option)) connector.setCollectorUrl(*url);
        }
    }
    if (connector.getCollectorUrl().empty()) {
        for (const auto& task : document.tasks) {
            if (auto url = collectorOption(task.option)) connector.setCollectorUrl(*url);
        }
    }
    poco_debug_f1(logger, "collector url: %s", connector.getCollectorUrl());
    configuration.collectorUrl = connector.getCollectorUrl();
    if (startMeasurementParameters && startMeasurementParameters->certifiedMeasurementUuid &&
        document.additional_request_info.certified_measurement_uuid) {
        startMeasurementParameters->certifiedMeasurementUuid = document.additional_request_info.certified_measurement_uuid;
    }
}

std::unique_ptr<ApiResponse<MeasurementResultResponse>> MeasurementExecutorService::executeMeasurements(
    RunnerConfiguration& configuration, std::vector<TaskConfiguration*> configurations, std::string collectorUrl,
    TransparentJsonResult extraData) {
    if (configurations.empty()) {
        poco_error(logger, "Called executeMeasurements w/out test configuration. Returning null");
        return nullptr;
    }
    // Called on its own, this call is the whole measurement and claims it;
    // inside executeFullMeasurement it shares that call's claim.
    RunClaim claim(*this);
    bool slotTaken = false;
    {
        std::lock_guard lock(slotMutex_);
        slotTaken = runner_ != nullptr;
    }
    if (!claim.held() || slotTaken) {
        poco_error(logger, "Cannot run new measurement because there is a measurement running already.");
        return nullptr;
    }

    TaskRunner* runner = nullptr;
    auto releaseSlot = [this] {
        std::unique_ptr<TaskRunner> finished;
        {
            std::lock_guard lock(slotMutex_);
            finished = std::move(runner_);
        }
        // Destroyed outside the lock, after it has left the slot.
    };
    try {
        {
            std::lock_guard lock(slotMutex_);
            Poco::Net::initializeNetwork();
            runner_ = std::make_unique<TaskRunner>();
            runner = runner_.get();
            // A stop that came while the run was set up holds for it.
            if (wasStopped_) runner->stop();
        }
        runner->configure(&configuration);
        runner->configure(TaskFactory::get().createTasksForConfiguration(configurations));
        poco_trace(logger, "starting run");

        const Poco::DateTime startTime;
        const int64_t startMicros = systemClockMicros();
        SysInfoCollector sysInfoCollector;
        sysInfoCollector.start(std::chrono::milliseconds(1000));

        auto results = runner->run();
        releaseSlot();
        auto sysInfo = sysInfoCollector.stop();

        if (stopped() || results.empty()) {
            poco_warning(logger, "Measurement was stopped, returning nullptr");
            return nullptr;
        }
        const Poco::DateTime endTime;
        const int64_t endMicros = systemClockMicros();
        poco_trace(logger, "post run");

        auto& kreator = RequestCreationService::get();
        kreator.agentUuid = configuration.agentUuid;
        kreator.selectedMeasurementPeerIdentifier.reset();

        std::vector<TaskResult*> resultPointers;
        for (auto& result : results) resultPointers.push_back(result.get());
        auto report = kreator.createLmapReportDto(resultPointers, configuration);
        if (!report) {
            return nullptr;
        }
        for (auto& entry : report->result) {
            if (!configuration.resultTag.empty()) entry.tag = {configuration.resultTag};
            if (!extraData.result.empty()) entry.extra_data = std::make_unique<TransparentJsonResult>(extraData);
        }

        report->time_based_result = TimeBasedResultDto();
        auto& timeBased = report->time_based_result;
        timeBased.start_time = formatDateTimeWithoutTimezone(startTime);
        timeBased.end_time = formatDateTimeWithoutTimezone(endTime);
        timeBased.duration_ns = static_cast<uint64_t>(endMicros - startMicros) * 1000;
        const int64_t startNs = startMicros * 1000;
        if (sysInfo) {
            for (auto value : sysInfo->cpuUsage) {
                value.relative_time_ns -= startNs;
                timeBased.cpu_usage.push_back(value);
            }
            for (auto value : sysInfo->ramUsage) {
                value.relative_time_ns -= startNs;
                timeBased.mem_usage.push_back(value);
            }
        }
        timeBased.network_points_in_time.push_back(
            {timeBased.start_time, static_cast<int32_t>(MacOSSystemHelper::getCurrentNetworkType())});
        timeBased.agent_private_ipv4 = NetworkHelper::getLocalIpv4Address();
        timeBased.agent_private_ipv6 = NetworkHelper::getLocalIpv6Address();
        if (startMeasurementParameters && !startMeasurementParameters->controllerUrl.empty()) {
            const std::string publicIp =
                IpEchoService::getPublicIpAddress(startMeasurementParameters->controllerUrl).value_or("");
            if (publicIp.find('.') != std::string::npos) {
                timeBased.agent_public_ipv4 = publicIp;
            } else if (publicIp.find(':') != std::string::npos) {
                timeBased.agent_public_ipv6 = publicIp;
            }
        }
        if (startMeasurementParameters && startMeasurementParameters->initialGeoLocation) {
            timeBased.geo_locations = std::vector<GeoLocationDto>{*startMeasurementParameters->initialGeoLocation};
        }

        if (configuration.logReport && logger.information()) {
            std::string text = BoostJsonHelper::print(*report);
            RequestProcessorService::get().processRequest(report.get(), text);
            poco_information_f1(logger, "Sending result: %s", LogMasking::maskSecrets(text));
        }
        std::unique_ptr<Poco::Net::HTTPBasicCredentials> credentials;
        if (configuration.useBasicAuth) {
            poco_trace(logger, "use basic authentication");
            credentials = BoardIdBasicAuthProvider().getCredentials();
        }
        std::string collector = collectorUrl;
        if (!configuration.overrideCollectorUrl.empty()) {
            collector = configuration.overrideCollectorUrl;
            poco_warning_f1(logger, "OVERRIDING COLLECTOR URL TO %s (from config.overrideCollectorUrl)", collector);
        }
        auto& connector = HttpConnectionService::get();
        connector.configure(configuration.controllerUrl, collector, std::move(credentials));
        poco_information_f1(logger, "sending result to collector: %s", collector);
        if (stopped()) {
            poco_warning(logger, "Measurement was stopped, returning nullptr");
            return nullptr;
        }
        return connector.doRequest<ApiResponse<MeasurementResultResponse>, LmapReportDto>(ServerResources::COLLECTOR,
                                                                                          report.get(), 300000);
    } catch (const std::exception& e) {
        poco_error_f1(logger, "Error parsing task configuration: %s", std::string(e.what()));
        SentryHelper::captureException(e);
        releaseSlot();
        return nullptr;
    }
}

void MeasurementExecutorService::stop() {
    bool foundRunner = false;
    {
        std::lock_guard lock(slotMutex_);
        wasStopped_ = true;
        if (runner_) {
            runner_->stop();
            foundRunner = true;
        }
    }
    if (foundRunner) {
        ProbeHelper::killAllExternalPrograms();
    }
}

std::string MeasurementExecutorService::formatDateTimeWithoutTimezone(Poco::DateTime time) const {
    return Poco::DateTimeFormatter::format(time, "%Y-%m-%dT%H:%M:%S");
}

}  // namespace tervane::measurement_library
