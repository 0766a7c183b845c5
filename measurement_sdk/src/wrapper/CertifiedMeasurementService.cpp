#include "wrapper/CertifiedMeasurementService.h"

#include "service/CertifiedMeasurementService.h"
#include "wrapper/RestResult.h"

namespace tervane::wrapper {

using platform::foundation::String;

CertifiedMeasurementService::CertifiedMeasurementService()
    : _wrappedCertifiedMeasurementService(std::make_shared<measurement_sdk::CertifiedMeasurementService>()) {}

String CertifiedMeasurementService::getCertifiedMeasurementSettings(const String& url, const String& agentUuid,
                                                                    const String& lang) const {
    return restResult(
        _wrappedCertifiedMeasurementService->getCertifiedMeasurementSettings(url.str(), agentUuid.str(), lang.optional()));
}

String CertifiedMeasurementService::createCertifiedMeasurement(const String& url, const String& agentUuid,
                                                               const String& formJson, const String& lang) const {
    return restResult(_wrappedCertifiedMeasurementService->createCertifiedMeasurement(url.str(), agentUuid.str(),
                                                                                      formJson.str(), lang.optional()));
}

String CertifiedMeasurementService::getCertifiedMeasurement(const String& url, const String& agentUuid,
                                                            const String& lang) const {
    return restResult(
        _wrappedCertifiedMeasurementService->getCertifiedMeasurement(url.str(), agentUuid.str(), lang.optional()));
}

String CertifiedMeasurementService::canPerformCertifiedMeasurement(const String& url, const String& agentUuid,
                                                                   const String& json, const String& lang) const {
    return restResult(_wrappedCertifiedMeasurementService->canPerformCertifiedMeasurement(url.str(), agentUuid.str(),
                                                                                          json.str(), lang.optional()));
}

String CertifiedMeasurementService::completeCertifiedMeasurement(const String& url, const String& agentUuid,
                                                                 bool sendComplaintToProvider,
                                                                 const String& lang) const {
    return restResult(_wrappedCertifiedMeasurementService->completeCertifiedMeasurement(
        url.str(), agentUuid.str(), sendComplaintToProvider, lang.optional()));
}

String CertifiedMeasurementService::abortCertifiedMeasurement(const String& url, const String& agentUuid,
                                                              const String& lang) const {
    return restResult(
        _wrappedCertifiedMeasurementService->abortCertifiedMeasurement(url.str(), agentUuid.str(), lang.optional()));
}

String CertifiedMeasurementService::getCertifiedMeasurementHistory(const String& url, const String& agentUuid,
                                                                   const String& lang, std::uint32_t pageNumber,
                                                                   std::uint32_t size) const {
    return restResult(_wrappedCertifiedMeasurementService->getCertifiedMeasurementHistory(
        url.str(), agentUuid.str(), lang.optional(), static_cast<int>(pageNumber), static_cast<int>(size)));
}

}  // namespace tervane::wrapper
