#pragma once

// Turns the keys of an LMAP document between the documents' internal names
// ("agent_id", "executionMode") and the kebab-case names of the controller and
// the collector ("agent-id", "execution-mode").
//
// Only member names are renamed, and only whole names: string values, and
// names that merely contain a listed key ("isDefault" holds "default"), stay
// as they are. The direction of one call follows from the document itself:
// the first pair, in set order, one of whose keys is a member name anywhere in
// the document decides; if its internal key occurs, internal names become wire
// names, otherwise wire names become internal ones.
//
// Stateless; any thread may call it at any time.

#include <boost/json/fwd.hpp>

#include <string>
#include <type_traits>

#include "dto/JsonMorpher.h"

namespace tervane::measurement_library {

class RequestProcessorService {
public:
    using KeyTranslations = JsonMorpher::KeyTranslations;

    // Created on first use; lives until process exit.
    static RequestProcessorService& get();

    // Rewrites the JSON text in place. A text in which nothing is renamed is
    // left byte for byte as it was, and so is one that is not JSON; a renamed
    // document comes back compact. Never fails.
    void translateString(KeyTranslations keyTranslations, std::string& text) const;

    // The same on a parsed document; true when a member was renamed. A
    // renamed member takes the place of the first member of its new name in
    // the same object, and the value of the last, as a parser does with a
    // name given twice.
    bool translateValue(const KeyTranslations& keyTranslations, boost::json::value& document) const;

    // Only wire names become internal ones, whatever the document holds
    // besides: a document in either form, or in a mix of the two, comes out in
    // the internal form. True when a member was renamed.
    bool toInternalForm(const KeyTranslations& keyTranslations, boost::json::value& document) const;

    // translateString with a copy of the document's pairs; a null document
    // leaves the text unchanged.
    template <class Document>
    void processRequest(const Document* document, std::string& text) const {
        static_assert(std::is_base_of_v<JsonMorpher, Document>, "an LMAP document carries its key pairs");
        if (document == nullptr) {
            return;
        }
        translateString(document->keyTranslations, text);
    }
};

}  // namespace tervane::measurement_library
