#pragma once

// The certified-measurement service as the host sees it (one method per
// selector). Every method runs its request on the calling thread (about
// 10 s, 30 s for the completion, plus the device commands where an envelope
// is sent) and returns the answer's body, or nil when no answer came or
// nothing could be sent (an identifier that is not UUID text, a form or
// initiation text that is no JSON object). The base address and the agent
// identifier must not be nil; a nil language is none. Any thread.

#include <cstdint>
#include <memory>

#include "platform_foundation/String.h"

namespace tervane::measurement_sdk {
class CertifiedMeasurementService;
}

namespace tervane::wrapper {

class CertifiedMeasurementService {
public:
    using String = platform::foundation::String;

    CertifiedMeasurementService();  // init

    // getCertifiedMeasurementSettings:withAgentUuid:lang:
    String getCertifiedMeasurementSettings(const String& url, const String& agentUuid, const String& lang) const;
    // createCertifiedMeasurement:withAgentUuid:andFormJson:lang:
    String createCertifiedMeasurement(const String& url, const String& agentUuid, const String& formJson,
                                      const String& lang) const;
    // getCertifiedMeasurement:withAgentUuid:lang:
    String getCertifiedMeasurement(const String& url, const String& agentUuid, const String& lang) const;
    // canPerformCertifiedMeasurement:withAgentUuid:json:lang:
    String canPerformCertifiedMeasurement(const String& url, const String& agentUuid, const String& json,
                                          const String& lang) const;
    // completeCertifiedMeasurement:withAgentUuid:sendComplaintToProvider:lang:
    String completeCertifiedMeasurement(const String& url, const String& agentUuid, bool sendComplaintToProvider,
                                        const String& lang) const;
    // abortCertifiedMeasurement:withAgentUuid:lang:
    String abortCertifiedMeasurement(const String& url, const String& agentUuid, const String& lang) const;
    // getCertifiedMeasurementHistory:withAgentUuid:lang:pageNumber:size: —
    // both paging values sent, as the signed 32-bit numbers of the same bits.
    String getCertifiedMeasurementHistory(const String& url, const String& agentUuid, const String& lang,
                                          std::uint32_t pageNumber, std::uint32_t size) const;

private:
    std::shared_ptr<measurement_sdk::CertifiedMeasurementService> _wrappedCertifiedMeasurementService;
};

}  // namespace tervane::wrapper
