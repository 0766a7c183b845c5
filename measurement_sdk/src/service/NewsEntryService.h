#pragma once

// A page of news entries from the controller, optionally only those after a
// given date and time (the caller's text, passed on as it is).
//
// One GET (10 s time-out); the answer's body whatever its status; nothing
// when no answer came. Blocks its caller; any thread, any number at once.

#include <Poco/Logger.h>

#include <optional>
#include <string>

namespace tervane::measurement_library {
class RequestService;
}

namespace tervane::measurement_sdk {

class NewsEntryService {
public:
    static const std::string requestNewsRequest;  // "/news"
    static constexpr unsigned long requestTimeoutMs = 10000;

    NewsEntryService();

    // Query "datetime", "lang", "page", "size", each when given.
    std::optional<std::string> requestNews(const std::string& url, std::optional<std::string> datetime,
                                           std::optional<std::string> lang, std::optional<int> page,
                                           std::optional<int> size) const;

    Poco::Logger& getLogger() const;

private:
    measurement_library::RequestService* requestService;
};

}  // namespace tervane::measurement_sdk
