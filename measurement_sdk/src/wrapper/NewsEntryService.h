#pragma once

// The news service as the host sees it: a page of news entries, optionally
// only those after a date and time. Runs its request on the calling thread
// (about 10 s at most) and returns the answer's body, or nil when no answer
// came. Any thread, any number at once.

#include <cstdint>
#include <memory>

#include "platform_foundation/String.h"

namespace tervane::measurement_sdk {
class NewsEntryService;
}

namespace tervane::wrapper {

class NewsEntryService {
public:
    using String = platform::foundation::String;

    NewsEntryService();  // init

    // requestNews:datetime:lang:pageNumber:size: — nil date and language are
    // none; both paging values sent, as the signed 32-bit numbers of the same bits.
    String requestNews(const String& url, const String& datetime, const String& lang, std::uint32_t pageNumber,
                       std::uint32_t size) const;

private:
    std::shared_ptr<measurement_sdk::NewsEntryService> _wrappedNewsEntryService;
};

}  // namespace tervane::wrapper
