#include "wrapper/HistoryService.h"

#include "service/HistoryService.h"
#include "wrapper/RestResult.h"

namespace tervane::wrapper {

using platform::foundation::String;

HistoryService::HistoryService() : _wrappedHistoryService(std::make_shared<measurement_sdk::HistoryService>()) {}

String HistoryService::requestHistory(const String& url, const String& agentUuid, const String& lang,
                                      std::uint32_t pageNumber, std::uint32_t size) const {
    return restResult(_wrappedHistoryService->requestHistory(url.str(), agentUuid.str(), lang.optional(),
                                                             static_cast<int>(pageNumber), static_cast<int>(size)));
}

String HistoryService::requestSingleDetailedMeasurement(const String& url, const String& agentUuid,
                                                        const String& measurementUuid, const String& lang) const {
    return restResult(_wrappedHistoryService->requestSingleDetailedMeasurement(url.str(), agentUuid.str(),
                                                                               measurementUuid.str(), lang.optional()));
}

String HistoryService::requestSingleFullMeasurement(const String& url, const String& agentUuid,
                                                    const String& measurementUuid, const String& lang) const {
    return restResult(_wrappedHistoryService->requestSingleFullMeasurement(url.str(), agentUuid.str(),
                                                                           measurementUuid.str(), lang.optional()));
}

String HistoryService::disassociateSingleMeasurement(const String& url, const String& agentUuid,
                                                     const String& measurementUuid, const String& lang) const {
    return restResult(_wrappedHistoryService->disassociateSingleMeasurement(url.str(), agentUuid.str(),
                                                                            measurementUuid.str(), lang.optional()));
}

String HistoryService::disassociateAgent(const String& url, const String& agentUuid, const String& lang) const {
    return restResult(_wrappedHistoryService->disassociateAgent(url.str(), agentUuid.str(), lang.optional()));
}

}  // namespace tervane::wrapper

namespace tervane::wrapper {

bool HistoryService::disassociateAgentSucceeded(const String& url, const String& agentUuid, const String& lang) const {
    const auto answer = _wrappedHistoryService->disassociateAgentWithStatus(url.str(), agentUuid.str(), lang.optional());
    return answer && std::get<0>(*answer) >= 200 && std::get<0>(*answer) < 300;
}

}  // namespace tervane::wrapper
