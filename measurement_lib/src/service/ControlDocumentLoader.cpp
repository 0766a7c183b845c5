#include "service/ControlDocumentLoader.h"

#include <Poco/Logger.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RunnerConfiguration.h"
#include "StartMeasurementParameters.h"
#include "dto/ApiResponse.h"
#include "dto/LmapControlDto.h"
#include "dto/RegistrationRequest.h"
#include "dto/RegistrationResponse.h"
#include "helper/BoostJsonHelper.h"
#include "helper/FileHelper.h"
#include "helper/LogMasking.h"
#include "helper/ServerAddress.h"
#include "helper/SentryHelper.h"
#include "helper/UuidVerificationHelper.h"
#include "service/ControlDocumentFile.h"
#include "json/EnvelopeJson.h"
#include "json/IdentityJson.h"
#include "json/LmapControlJson.h"
#include "service/HttpConnectionService.h"
#include "service/HttpConnectionServiceJson.h"
#include "service/RequestCreationService.h"

namespace tervane::measurement_library {

namespace {

constexpr unsigned long controllerTimeoutMs = 10000;

// A collector address from outside, or empty (with a warning) when it cannot
// be one.
std::optional<std::string> checkedCollector(Poco::Logger& logger, const std::string& address, const char* source) {
    if (const auto refusal = ServerAddress::refusal(address)) {
        poco_warning_f3(logger, "refused the collector address %s of the %s: %s", LogMasking::maskAddress(address),
                        std::string(source), *refusal);
        return std::nullopt;
    }
    return address;
}

std::optional<std::string> collectorOption(Poco::Logger& logger, const std::vector<LmapOptionDto>& options) {
    std::optional<std::string> found;
    for (const auto& option : options) {
        if (option.name == "result_collector_base_url" && !option.value.empty()) {
            if (auto checked = checkedCollector(logger, option.value, "control document")) found = checked;
            // The first usable one, as before.
            if (found) return found;
        }
    }
    return found;
}

}  // namespace

ControlDocumentLoader::ControlDocumentLoader(Poco::Logger& logger, std::function<bool()> stopped)
    : logger(logger), stopped(std::move(stopped)) {}

void ControlDocumentLoader::load(RunnerConfiguration& configuration, bool allowRegistration,
                                 bool reloadLmapControlDto, StartMeasurementParameters* startParameters) const {
    if (!configuration.lmapControlDtoFile.empty()) {
        if (readFromFile(configuration) && !allowRegistration) {
            return;
        }
    }
    verifyAgentUuid(configuration);
    if (allowRegistration && !configuration.controllerUrl.empty() && configuration.agentUuid.empty() &&
        !stopped()) {
        registerAgent(configuration);
    }
    fetchFromController(configuration, reloadLmapControlDto);
    if (!configuration.lmapControlDto) {
        poco_warning(logger, "Obtained lmap control dto is nullptr");
        return;
    }
    takeCollectorUrl(configuration, startParameters);
}

bool ControlDocumentLoader::readFromFile(RunnerConfiguration& configuration) const {
    try {
        if (!configuration.lmapControlDto) {
            configuration.lmapControlDto = std::make_unique<LmapControlDto>();
        }
        poco_information_f1(logger, "Fetching lmapControlDto from path: %s", configuration.lmapControlDtoFile);
        const std::string text = FileHelper::readFromFile(configuration.lmapControlDtoFile);
        configuration.lmapControlDto = ControlDocumentFile::read(text);
        return true;
    } catch (const std::exception& e) {
        poco_error_f1(logger, "Error during file read: %s", std::string(e.what()));
        SentryHelper::captureException(e);
        return false;
    }
}

void ControlDocumentLoader::verifyAgentUuid(RunnerConfiguration& configuration) const {
    if (!configuration.verifyAgentUuid || configuration.agentUuid.empty()) {
        return;
    }
    auto& identity = UuidVerificationHelper::get();
    if (identity.isKnownAgentUuid(configuration.agentUuid)) {
        poco_debug_f1(logger, "verified known uuid: %s. Proceeding as planned", configuration.agentUuid);
        return;
    }
    const std::string fresh = identity.fetchNewAgentUuid();
    if (identity.storeAgentUuid(fresh, configuration, "")) {
        poco_debug(logger, "Successfully stored the new agent uuid");
    } else {
        poco_debug(logger, "Could not store the new agent uuid");
    }
}

void ControlDocumentLoader::registerAgent(RunnerConfiguration& configuration) const {
    auto& connector = HttpConnectionService::get();
    poco_information(logger, "Fetching information from controller (registering agent)");
    auto request = RequestCreationService::get().createRegistrationRequest(RequestIdentity::of(configuration));
    auto answer = connector.doRequest<ApiResponse<RegistrationResponse>, ApiRequest<RegistrationRequest>>(
        ServerResources::MEASUREMENT_AGENTS, request.get(), controllerTimeoutMs);
    if (!answer) {
        return;
    }
    // An identifier that is no UUID goes nowhere: not into a file, not into a URL.
    const auto agentUuid = UuidVerificationHelper::normalizeAgentUuid(answer->data.agent_uuid);
    if (!agentUuid) {
        poco_error(logger, "the controller answered the registration without a valid agent identifier");
        return;
    }
    configuration.agentUuid = *agentUuid;
    if (const auto& collector = answer->data.settings.urls.collector_service) {
        if (auto checked = checkedCollector(logger, *collector, "registration answer")) {
            configuration.collectorUrl = *checked;
        }
    }
    UuidVerificationHelper::get().storeAgentUuid(configuration.agentUuid, configuration, "");
}

void ControlDocumentLoader::fetchFromController(RunnerConfiguration& configuration, bool reloadLmapControlDto) const {
    const bool documentEmpty = !configuration.lmapControlDto || configuration.lmapControlDto->tasks.empty();
    if (configuration.controllerUrl.empty() || !(reloadLmapControlDto || documentEmpty) || stopped()) {
        return;
    }
    poco_information(logger, "Fetching lmapControlDto from controller");
    auto request =
        RequestCreationService::get().createLmapControlDto(&configuration, RequestIdentity::of(configuration));
    configuration.lmapControlDto = HttpConnectionService::get().doRequest<LmapControlDto, LmapControlDto>(
        ServerResources::MEASUREMENTS, request.get(), controllerTimeoutMs);
}

void ControlDocumentLoader::takeCollectorUrl(RunnerConfiguration& configuration,
                                             StartMeasurementParameters* startParameters) const {
    auto& connector = HttpConnectionService::get();
    const LmapControlDto& document = *configuration.lmapControlDto;
    // A schedule action's option wins over a task's, a later one over an earlier one.
    for (const auto& schedule : document.schedules) {
        for (const auto& action : schedule.action) {
            if (auto url = collectorOption(logger, action.option)) connector.setCollectorUrl(*url);
        }
    }
    if (connector.getCollectorUrl().empty()) {
        for (const auto& task : document.tasks) {
            if (auto url = collectorOption(logger, task.option)) connector.setCollectorUrl(*url);
        }
    }
    poco_debug_f1(logger, "collector url: %s", LogMasking::maskAddress(connector.getCollectorUrl()));
    configuration.collectorUrl = connector.getCollectorUrl();
    if (startParameters && startParameters->certifiedMeasurementUuid &&
        document.additional_request_info.certified_measurement_uuid) {
        startParameters->certifiedMeasurementUuid = document.additional_request_info.certified_measurement_uuid;
    }
}

}  // namespace tervane::measurement_library
