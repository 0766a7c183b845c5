#include "wrapper/VylService.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "platform_foundation/ConcurrentQueue.h"
#include "platform_foundation/Error.h"
#include "platform_foundation/JSONSerialization.h"
#include "platform_foundation/NotificationCenter.h"
#include "platform_foundation/Value.h"
#include "platform_text/Utf8.h"
#include "service/ApiDataParser.h"
#include "service/Log.h"
#include "service/SystemInformationService.h"
#include "service/VylService.h"

namespace tervane::wrapper {

namespace foundation = platform::foundation;
namespace text = platform::text;
using foundation::String;
using foundation::Value;

namespace {

constexpr const char* serverError = "server_error";
constexpr const char* unhandledException = "UNHANDLED_EXCEPTION";

std::optional<std::string> optionalText(const String& text) { return text.optional(); }

std::string formatted(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// A message for the host that is always text: bytes that are no UTF-8 become
// U+FFFD each, so an error from a garbled answer still reaches the delegate
// with everything that could be read.
String readableText(const std::string& bytes) {
    return String::fromStdString(text::withReplacementCharacters(bytes));
}

// A progress figure for the QoS document, written as the shortest text that reads back the
// same: a ratio the QoS counter divided in float as that float ("0.2", not
// "0.20000000298023224"), any other double as itself, and one that is no number as null.
Value progressValue(double progress) {
    if (!std::isfinite(progress)) {
        return Value(nullptr);
    }
    if (std::fabs(progress) > std::numeric_limits<float>::max()) {
        return Value(progress);
    }
    const auto single = static_cast<float>(progress);
    return static_cast<double>(single) == progress ? Value(single) : Value(progress);
}

Value progressValue(float progress) { return std::isfinite(progress) ? Value(progress) : Value(nullptr); }

foundation::DispatchQueue& deliveryQueue() { return foundation::globalQueue(foundation::QualityOfService::Default); }

void post(std::string name, std::any object) {
    foundation::NotificationCenter::defaultCenter().postNotificationName(std::move(name), std::move(object));
}

}  // namespace

std::shared_ptr<VylService> VylService::create() { return std::shared_ptr<VylService>(new VylService()); }

VylService::VylService() : _wrappedVylService(std::make_shared<measurement_sdk::VylService>()) {}

VylService::~VylService() = default;

std::shared_ptr<VylServiceDelegate> VylService::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return _delegate.lock();
}

void VylService::setDelegate(std::weak_ptr<VylServiceDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    _delegate = std::move(delegate);
}

void VylService::setFlutterConfiguration(const String& appVersionName, int appVersionCode,
                                         const String& appGitRevision, const String& timezone) {
    // One guarded write of all four, so a request filling its description
    // on another thread reads either the old or the new information whole.
    measurement_library::SystemInformationService::setFlutterConfiguration(
        appVersionName.str(), appVersionCode, appGitRevision.str(), timezone.str());
}

String VylService::registerAgent(const String& url, const String& agentUuid, bool tcAccepted, int tcVersionAccepted,
                                 const String& groupName, const String& lang) {
    const auto body = _wrappedVylService->registerAgent(url.str(), optionalText(agentUuid), tcVersionAccepted,
                                                        tcAccepted, optionalText(groupName), optionalText(lang));
    if (!body) {
        return nullptr;
    }
    const auto data = measurement_sdk::ApiDataParser::getData(*body);
    return String::fromStdString(data ? *data : std::string(serverError));
}

namespace {

// The hub is process-wide: a start while another run goes through a wrapper
// would put its handlers in place of that run's and then clear them, and the
// running measurement would be heard no more. The executor refuses the second
// run anyway, so it is refused here before the hub is touched.
std::atomic<bool> runThroughWrapper{false};

class RunSlot {
public:
    RunSlot() : taken_(!runThroughWrapper.exchange(true)) {}
    ~RunSlot() {
        if (taken_) runThroughWrapper = false;
    }
    RunSlot(const RunSlot&) = delete;
    RunSlot& operator=(const RunSlot&) = delete;
    bool taken() const { return taken_; }

private:
    bool taken_;
};

}  // namespace

std::shared_ptr<MeasurementResultResponse> VylService::startMeasurementWithConfiguration(const String& configuration,
                                                                                     std::string* failure) {
    const RunSlot slot;
    if (!slot.taken()) {
        _wrappedVylService->getLogger().error("Cannot run new measurement because there is a measurement running already.");
        if (failure) {
            *failure = "a measurement is running already";
        }
        return nullptr;
    }
    installCallbacks();
    std::unique_ptr<measurement_library::MeasurementResultResponse> answer;
    try {
        const auto parameters = measurement_sdk::VylService::readStartMeasurementParameters(configuration.str());
        answer = _wrappedVylService->startMeasurement(parameters, failure);
    } catch (const std::exception& e) {
        if (failure) {
            *failure = std::string("start parameters: ") + e.what();
        }
        vyl::Log::onErrorCallback(std::make_shared<vyl::ErrorCallback>(e.what(), vyl::ErrorReason::MEASUREMENT_FAILED));
        cleanupCallbacks();
        return nullptr;
    }
    if (!answer) {
        cleanupCallbacks();
        return nullptr;
    }
    auto response = std::make_shared<MeasurementResultResponse>();
    response->setUuid(String::fromStdString(answer->uuid));
    response->setOpenDataUuid(String::fromStdString(answer->open_data_uuid));
    if (answer->certified_measurement_uuid) {
        response->setCertifiedMeasurementUuid(String::fromStdString(*answer->certified_measurement_uuid));
    }
    cleanupCallbacks();
    return response;
}

void VylService::installCallbacks() {
    auto self = shared_from_this();
    vyl::Log::onIntermediateResult = [self](const vyl::IntermediateMeasurementCallback& record) {
        self->intermediateResultHandler(record);
    };
    vyl::Log::onFullResult = [self](std::shared_ptr<vyl::FullMeasurementCallback> record) {
        self->fullResultHandler(std::move(record));
    };
    vyl::Log::onQosUpdate = [self](std::shared_ptr<vyl::QosProgressUpdate> update) {
        self->qosUpdateHandler(std::move(update));
    };
    vyl::Log::onErrorCallback = [self](std::shared_ptr<vyl::ErrorCallback> error) {
        self->errorHandler(std::move(error));
    };
}

void VylService::cleanupCallbacks() {
    vyl::Log::onIntermediateResult = [](const vyl::IntermediateMeasurementCallback&) {};
    vyl::Log::onFullResult = [](std::shared_ptr<vyl::FullMeasurementCallback>) {};
    vyl::Log::onQosUpdate = [](std::shared_ptr<vyl::QosProgressUpdate>) {};
    vyl::Log::onErrorCallback = [](std::shared_ptr<vyl::ErrorCallback>) {};
}

void VylService::stopMeasurement() {
    _wrappedVylService->stopMeasurement();
    cleanupCallbacks();
}

std::shared_ptr<IntermediateResult> VylService::intermediateResultFrom(
    const vyl::IntermediateMeasurementCallback& record) {
    auto result = std::make_shared<IntermediateResult>();
    result->setCurrentPhase(String::fromStdString(record.currentPhase));
    result->setCurrentPhaseNum(record.currentPhaseNum);
    result->setNumPhases(record.numPhases);
    result->setPhaseProgress(record.phaseProgress);
    result->setTotalProgress(record.totalProgress);
    result->setRttAvgNs(static_cast<double>(record.rttAvgNs));
    result->setDlAvgBps(static_cast<double>(record.dlAvgBps));
    result->setUlAvgBps(static_cast<double>(record.ulAvgBps));
    result->setIsPretest(record.isPretest);
    result->setServerName(String::fromStdString(record.serverName));
    result->setServerLocation(String::fromStdString(record.serverLocation));
    result->setProviderName(String::fromStdString(record.providerName));
    result->setAgentPublicIp(String::fromStdString(record.agentPublicIp));
    return result;
}

void VylService::intermediateResultHandler(const vyl::IntermediateMeasurementCallback& record) {
    auto result = intermediateResultFrom(record);
    foundation::List values{Value(formatted(record.dlAvgMbps)), Value(formatted(record.ulAvgMbps)),
                            Value(record.isPretest ? "true" : "false"), Value(formatted(record.rttAvgMs))};
    deliveryQueue().async([self = shared_from_this(), result = std::move(result), values = std::move(values)] {
        const auto delegate = self->delegate();
        if (delegate && delegate->vylServiceDidPublishIntermediateResult) {
            delegate->vylServiceDidPublishIntermediateResult(result);
        } else {
            post("intermediate", values);
        }
    });
}

std::shared_ptr<FullMeasurementResult> VylService::fullMeasurementResultFrom(
    const vyl::FullMeasurementCallback& record) const {
    auto result = std::make_shared<FullMeasurementResult>();
    if (record.rtt) {
        const vyl::RoundTripTimeMeasurementResult& rtt = *record.rtt;
        auto part = std::make_shared<RoundTripTimeResult>();
        result->setRtt(part);
        foundation::List samples;
        samples.reserve(rtt.rtts.size());
        for (const auto& [rttNs, relativeTimeNs] : rtt.rtts) {
            samples.emplace_back(foundation::Map{{"rtt_ns", Value(rttNs)}, {"relative_time_ns", Value(relativeTimeNs)}});
        }
        part->setRtts(std::move(samples));
        part->setRttAvgNs(rtt.rttAvgNs <= 0 ? 0 : static_cast<std::uint64_t>(rtt.rttAvgNs));
        part->setRttMedianNs(rtt.rttMedianNs);
        part->setRttMaxNs(rtt.rttMaxNs);
        part->setRttMinNs(rtt.rttMinNs);
        part->setPretestDurationNs(rtt.pretestDurationNs);
        part->setTestDurationNs(rtt.testDurationNs);
        part->setConnectionInfoList(calculateConnectionInfoArray(&rtt.connectionInfoList, nullptr));
    }
    if (record.download) {
        const vyl::ThroughputMeasurementResult copy = *record.download;
        result->setDownload(calculateThroughputMeasurementResult(&copy));
    }
    if (record.upload) {
        const vyl::ThroughputMeasurementResult copy = *record.upload;
        result->setUpload(calculateThroughputMeasurementResult(&copy));
    }
    result->setWasAborted(record.wasAborted);
    return result;
}

void VylService::fullResultHandler(std::shared_ptr<vyl::FullMeasurementCallback> record) {
    if (!record) {
        return;
    }
    auto result = fullMeasurementResultFrom(*record);
    deliveryQueue().async([self = shared_from_this(), result = std::move(result)] {
        const auto delegate = self->delegate();
        if (delegate && delegate->vylServiceDidFinishMeasurement) {
            delegate->vylServiceDidFinishMeasurement(result);
        } else {
            post("full", result);
        }
    });
}

std::optional<std::string> VylService::qosProgressDocument(const std::shared_ptr<vyl::QosProgressUpdate>& update,
                                                           std::string* failure) {
    if (!update) {
        return "null";
    }
    const auto names = [](const std::vector<std::string>& types) {
        foundation::List list;
        for (const std::string& type : types) {
            list.emplace_back(text::withReplacementCharacters(type));
        }
        return list;
    };
    foundation::Map progress;
    for (const auto& [type, value] : update->qos_type_to_progress) {
        progress.set(text::withReplacementCharacters(type), progressValue(value));
    }
    foundation::Map document;
    document.set("qos_test_state", text::withReplacementCharacters(update->qos_test_state));
    document.set("progress", progressValue(update->progress));
    document.set("started_qos_types", names(update->started_qos_types));
    document.set("finished_qos_types", names(update->finished_qos_types));
    document.set("qos_type_to_progress", std::move(progress));
    foundation::Error error(std::string(foundation::NSCocoaErrorDomain), 0);
    auto written = foundation::JSONSerialization::dataWithJSONObject(Value(std::move(document)), {}, &error);
    if (!written && failure != nullptr) {
        *failure = error.localizedDescription();
    }
    return written;
}

void VylService::publishQosProgress(const std::optional<std::string>& document, const std::string& failure) {
    if (!document) {
        sendErrorToDelegate(errorCode, readableText("the QoS progress cannot be written as JSON: " + failure),
                            String::stringWithUTF8String(unhandledException));
        return;
    }
    const String text = String::fromStdString(*document);
    const auto delegate = this->delegate();
    if (delegate && delegate->vylServiceDidPublishQosUpdate) {
        delegate->vylServiceDidPublishQosUpdate(text);
    } else {
        post("qos", text);
    }
}

void VylService::qosUpdateHandler(std::shared_ptr<vyl::QosProgressUpdate> update) {
    std::string failure;
    const auto document = qosProgressDocument(update, &failure);
    publishQosProgress(document, failure);
}

void VylService::errorHandler(std::shared_ptr<vyl::ErrorCallback> error) {
    if (!error) {
        return;
    }
    sendErrorToDelegate(errorCode, readableText(error->message), String::stringWithUTF8String(unhandledException));
}

void VylService::sendErrorToDelegate(int code, const String& message, const String& /*reason*/) {
    foundation::Error error = foundation::Error::withDescription(foundation::NSPOSIXErrorDomain, code, message);
    deliveryQueue().async([self = shared_from_this(), error = std::move(error)] {
        const auto delegate = self->delegate();
        if (delegate && delegate->vylServiceDidFailWithError) {
            delegate->vylServiceDidFailWithError(error);
        } else {
            post("error", error);
        }
    });
}

std::shared_ptr<ThroughputMeasurementResult> VylService::calculateThroughputMeasurementResult(
    const vyl::ThroughputMeasurementResult* record) const {
    auto result = std::make_shared<ThroughputMeasurementResult>();
    if (record == nullptr) {
        return result;
    }
    result->setPretestDurationNs(record->pretestDurationNs);
    result->setDurationNs(record->durationNs);
    result->setBytes(record->bytes);
    result->setBytesIncludingSlowStart(record->bytesIncludingSlowStart);
    result->setBps(record->bps);
    result->setBpsIncludingSlowStart(record->bpsIncludingSlowStart);
    result->setRelativeStartTimeNs(record->relativeStartTimeNs);
    result->setConnectionInfoList(calculateConnectionInfoArray(&record->connectionInfoList, &record->serverResultStrings));
    if (!record->rawData.empty()) {
        std::vector<std::shared_ptr<ThroughputMeasurementStreamResult>> samples;
        samples.reserve(record->rawData.size());
        for (const auto& sample : record->rawData) {
            auto stream = std::make_shared<ThroughputMeasurementStreamResult>();
            stream->setStreamId(sample.streamId);
            stream->setBytes(sample.bytes);
            stream->setRelativeTimeNs(sample.relativeTimeNs);
            samples.push_back(std::move(stream));
        }
        result->setRawData(std::move(samples));
    }
    return result;
}

ObjectArray<ConnectionStreamInfoParameter> VylService::calculateConnectionInfoArray(
    const std::vector<vyl::ConnectionInfo>* connections, const std::map<std::uint16_t, std::string>* streamInfo) const {
    if (connections == nullptr || connections->empty()) {
        return std::nullopt;
    }
    std::vector<std::shared_ptr<ConnectionStreamInfoParameter>> list;
    list.reserve(connections->size());
    for (std::size_t i = 0; i < connections->size(); ++i) {
        const vyl::ConnectionInfo& connection = (*connections)[i];
        auto parameter = std::make_shared<ConnectionStreamInfoParameter>();
        parameter->setLocalIp(String::stringWithCString(connection.localIp.c_str()));
        parameter->setLocalPort(connection.localPort);
        parameter->setRemoteIp(String::stringWithCString(connection.remoteIp.c_str()));
        parameter->setRemotePort(connection.remotePort);
        if (streamInfo != nullptr) {
            const auto entry = streamInfo->find(static_cast<std::uint16_t>(i));
            if (entry != streamInfo->end() && !entry->second.empty()) {
                parameter->setServerResultString(String::stringWithCString(entry->second.c_str()));
            }
        }
        list.push_back(std::move(parameter));
    }
    return list;
}

void VylService::setQosControlTokenSuffix(const String& suffix) {
    measurement_sdk::VylService::setQosControlTokenSuffix(suffix.str());
}

}  // namespace tervane::wrapper
