#include "service/MeasurementExecutorService.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/Net.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <stdexcept>

#include "RunnerConfiguration.h"
#include "TaskFactory.h"
#include "TaskRunner.h"
#include "dto/ApiResponse.h"
#include "dto/LmapControlDto.h"
#include "dto/LmapReportDto.h"
#include "dto/MeasurementResultResponse.h"
#include "helper/BoardIdBasicAuthProvider.h"
#include "helper/BoostJsonHelper.h"
#include "helper/CommandLineHelper.h"
#include "helper/FileHelper.h"
#include "helper/LogMasking.h"
#include "helper/LoggerConfigurationHelper.h"
#include "helper/ProbeHelper.h"
#include "helper/SentryHelper.h"
#include "helper/UuidVerificationHelper.h"
#include "json/EnvelopeJson.h"
#include "json/ReportJson.h"
#include "service/ControlDocumentLoader.h"
#include "service/HttpConnectionService.h"
#include "service/HttpConnectionServiceJson.h"
#include "service/MeasurementReportBuilder.h"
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

bool agentUuidFileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) || error;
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
        executor_.reportPostStarted_ = false;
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
    // Lives until the run has ended: the tasks point into it.
    const RunTaskConfigurations configurations = parseIntoTaskConfiguration(*configuration.lmapControlDto);
    if (configurations.empty()) {
        throw std::runtime_error("No valid tasks found. No measurements executed");
    }
    return executeMeasurements(configuration, configurations.list(), configuration.collectorUrl,
                               TransparentJsonResult());
}

void MeasurementExecutorService::configure(RunnerConfiguration& configuration) {
    runnerConfiguration = &configuration;
    CommandLineHelper::initializeExecutorNames(configuration.executorNames);
    LoggerConfigurationHelper::initializeLogger(&configuration);
    auto& connector = HttpConnectionService::get();
    RequestCreationService::get();  // captures the device facts now, not in the middle of the run

    std::unique_ptr<Poco::Net::HTTPBasicCredentials> credentials;
    if (configuration.useBasicAuth) {
        credentials = BoardIdBasicAuthProvider().getCredentials();
    }
    if (!configuration.agentUuidFile.empty() && configuration.agentUuid.empty() &&
        !agentUuidFileExists(configuration.agentUuidFile)) {
        // The first run: the agent registers and the file is written then.
        poco_debug_f1(logger, "agentUuid file %s does not exist yet", configuration.agentUuidFile);
    } else if (!configuration.agentUuidFile.empty() && configuration.agentUuid.empty()) {
        // A file may end in a line break or hold anything at all; only a UUID counts.
        const std::string text = FileHelper::readFromFile(configuration.agentUuidFile);
        configuration.agentUuid = UuidVerificationHelper::normalizeAgentUuid(text).value_or("");
        if (configuration.agentUuid.empty() && !text.empty()) {
            poco_warning_f1(logger, "ignoring agentUuid file %s: it holds no agent identifier",
                            configuration.agentUuidFile);
        }
        SentryHelper::setContext({configuration.agentUuid, std::nullopt});
        SentryHelper::updateSentryContext();
        poco_information_f1(logger, "read agentUuid (%s) from file", configuration.agentUuid);
    }
    const bool hasCredentials = credentials != nullptr;
    connector.configure(configuration.controllerUrl, configuration.collectorUrl, std::move(credentials));
    if (logger.information()) {
        logger.information(Poco::format(
            "Configuring connector inside MeasurementExecutorService with controllerUrl: %s, collectorUrl: %s, "
            "has credentials: %b",
            LogMasking::maskAddress(configuration.controllerUrl), LogMasking::maskAddress(configuration.collectorUrl),
            hasCredentials));
    }
    // The documents of the run speak for the agent the configuration names
    // (RequestIdentity); the request-creation service keeps nothing of it.
    poco_information_f1(logger, "Configuring kreator inside MeasurementExecutorService with agentUuid: %s",
                        configuration.agentUuid);
    startMeasurementParameters = configuration.startMeasurementParameters;
}

void MeasurementExecutorService::loadLmapControlDto(RunnerConfiguration& configuration, bool allowRegistration,
                                                    bool reloadLmapControlDto) const {
    ControlDocumentLoader(logger, [this] { return stopped(); })
        .load(configuration, allowRegistration, reloadLmapControlDto, startMeasurementParameters.get());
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

        RunSpan span;
        span.startTime = Poco::DateTime();
        span.startMicros = systemClockMicros();
        SysInfoCollector sysInfoCollector;
        sysInfoCollector.start(std::chrono::milliseconds(1000));

        auto results = runner->run();
        const std::vector<TaskOutcome> outcomes = runner->outcomes();
        releaseSlot();
        auto sysInfo = sysInfoCollector.stop();
        if (configuration.onTaskOutcomes) {
            configuration.onTaskOutcomes(outcomes);
        }

        if (stopped()) {
            poco_warning(logger, "Measurement was stopped, returning nullptr");
            return nullptr;
        }
        if (results.empty()) {
            poco_warning(logger, "No task produced a result, nothing is posted; returning nullptr");
            return nullptr;
        }
        span.endTime = Poco::DateTime();
        span.endMicros = systemClockMicros();
        poco_trace(logger, "post run");

        auto report = MeasurementReportBuilder(configuration, startMeasurementParameters)
                          .build(results, span, sysInfo.get(), extraData);
        if (!report) {
            return nullptr;
        }

        return postReport(configuration, *report, collectorUrl);
    } catch (const std::exception& e) {
        poco_error_f1(logger, "Error parsing task configuration: %s", std::string(e.what()));
        SentryHelper::captureException(e);
        releaseSlot();
        return nullptr;
    }
}

std::unique_ptr<ApiResponse<MeasurementResultResponse>> MeasurementExecutorService::postReport(
    RunnerConfiguration& configuration, LmapReportDto& report, const std::string& collectorUrl) {
    if ((configuration.logReport && logger.information()) || configuration.onReport) {
        // The same text as the collector's request body.
        std::string text = BoostJsonHelper::print(report);
        RequestProcessorService::get().processRequest(&report, text);
        if (configuration.logReport) {
            poco_information_f1(logger, "Sending result: %s", LogMasking::maskSecrets(text));
        }
        if (configuration.onReport) {
            configuration.onReport(text);
        }
    }
    std::unique_ptr<Poco::Net::HTTPBasicCredentials> credentials;
    if (configuration.useBasicAuth) {
        poco_trace(logger, "use basic authentication");
        credentials = BoardIdBasicAuthProvider().getCredentials();
    }
    std::string collector = collectorUrl;
    if (!configuration.overrideCollectorUrl.empty()) {
        collector = configuration.overrideCollectorUrl;
        poco_warning_f1(logger, "OVERRIDING COLLECTOR URL TO %s (from config.overrideCollectorUrl)",
                        LogMasking::maskAddress(collector));
    }
    if (collector.empty()) {
        // A run without a controller and without a collector of its own.
        poco_information(logger, "no collector address: the report is not posted");
        return nullptr;
    }
    auto& connector = HttpConnectionService::get();
    connector.configure(configuration.controllerUrl, collector, std::move(credentials));
    poco_information_f1(logger, "sending result to collector: %s", LogMasking::maskAddress(collector));
    {
        // Checked and marked at once, so that a stop either keeps the
        // report back or knows that it is on its way.
        std::lock_guard lock(slotMutex_);
        if (stopped()) {
            poco_warning(logger, "Measurement was stopped, returning nullptr");
            return nullptr;
        }
        reportPostStarted_ = true;
    }
    return connector.doRequest<ApiResponse<MeasurementResultResponse>, LmapReportDto>(ServerResources::COLLECTOR,
                                                                                      &report, 300000);
}

std::vector<RunningProcessGroup> MeasurementExecutorService::stop() {
    bool foundRunner = false;
    {
        std::lock_guard lock(slotMutex_);
        wasStopped_ = true;
        if (runner_) {
            runner_->stop();
            foundRunner = true;
        }
    }
    if (!foundRunner) return {};
    return ProbeHelper::killAllExternalPrograms();
}

std::string MeasurementExecutorService::formatDateTimeWithoutTimezone(Poco::DateTime time) const {
    return MeasurementReportBuilder::formatDateTimeWithoutTimezone(time);
}

}  // namespace tervane::measurement_library
