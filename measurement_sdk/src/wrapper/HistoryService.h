#pragma once

// The history service as the host sees it (one method per selector): the
// agent's measurements at the controller, one measurement grouped or in
// full, and the disassociation of one measurement or of the whole agent.
//
// Every method runs its request on the calling thread (about 10 s at most)
// and returns the answer's body, or nil when no answer came. The base
// address and identifiers must not be nil; a nil language is none. Any
// thread, any number at once.

#include <cstdint>
#include <memory>

#include "platform_foundation/String.h"

namespace tervane::measurement_sdk {
class HistoryService;
}

namespace tervane::wrapper {

class HistoryService {
public:
    using String = platform::foundation::String;

    HistoryService();  // init

    // requestHistory:withAgentUuid:lang:pageNumber:size: — both paging values
    // sent, as the signed 32-bit numbers of the same bits.
    String requestHistory(const String& url, const String& agentUuid, const String& lang, std::uint32_t pageNumber,
                          std::uint32_t size) const;
    // requestSingleDetailedMeasurement:withAgentUuid:andMeasurementUuid:lang:
    String requestSingleDetailedMeasurement(const String& url, const String& agentUuid, const String& measurementUuid,
                                            const String& lang) const;
    // requestSingleFullMeasurement:withAgentUuid:andMeasurementUuid:lang:
    String requestSingleFullMeasurement(const String& url, const String& agentUuid, const String& measurementUuid,
                                        const String& lang) const;
    // disassociateSingleMeasurement:withAgentUuid:andMeasurementUuid:lang:
    String disassociateSingleMeasurement(const String& url, const String& agentUuid, const String& measurementUuid,
                                         const String& lang) const;
    // disassociateAgent:withAgentUuid:lang:
    String disassociateAgent(const String& url, const String& agentUuid, const String& lang) const;
    // The same request: true only when the controller answered it with a
    // 2xx status; false for an error status or no answer.
    bool disassociateAgentSucceeded(const String& url, const String& agentUuid, const String& lang) const;

private:
    std::shared_ptr<measurement_sdk::HistoryService> _wrappedHistoryService;
};

}  // namespace tervane::wrapper
