#include "service/NewsEntryService.h"

#include "service/RestCall.h"

namespace tervane::measurement_sdk {

using measurement_library::NoRequestBody;
using measurement_library::RequestService;

const std::string NewsEntryService::requestNewsRequest = "/news";

NewsEntryService::NewsEntryService() : requestService(&RequestService::get()) {}

Poco::Logger& NewsEntryService::getLogger() const { return Poco::Logger::get("NewsEntryService"); }

std::optional<std::string> NewsEntryService::requestNews(const std::string& url, std::optional<std::string> datetime,
                                                         std::optional<std::string> lang, std::optional<int> page,
                                                         std::optional<int> size) const {
    rest::Query query;
    rest::put(query, "datetime", datetime);
    rest::put(query, "lang", lang);
    rest::put(query, "page", page);
    rest::put(query, "size", size);
    return rest::send(*requestService, url + requestNewsRequest, "GET", NoRequestBody{}, query, requestTimeoutMs);
}

}  // namespace tervane::measurement_sdk
