#include "wrapper/NewsEntryService.h"

#include "service/NewsEntryService.h"
#include "wrapper/RestResult.h"

namespace tervane::wrapper {

using platform::foundation::String;

NewsEntryService::NewsEntryService() : _wrappedNewsEntryService(std::make_shared<measurement_sdk::NewsEntryService>()) {}

String NewsEntryService::requestNews(const String& url, const String& datetime, const String& lang,
                                     std::uint32_t pageNumber, std::uint32_t size) const {
    return restResult(_wrappedNewsEntryService->requestNews(url.str(), datetime.optional(), lang.optional(),
                                                            static_cast<int>(pageNumber), static_cast<int>(size)));
}

}  // namespace tervane::wrapper
