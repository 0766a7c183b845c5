#pragma once

// A control document as a file holds it: in the internal key form, or in the
// controller's wire form with its kebab-case members (a document the
// controller sent, kept in a file), or in a mix of the two. Its wire names are
// turned into internal ones once, by the key translation of the control-server
// client, before it is read.

#include <memory>
#include <string>
#include <vector>

#include "dto/LmapControlDto.h"

namespace tervane::measurement_library {

// Stateless; any thread may call it at any time.
class ControlDocumentFile {
public:
    // The document of `text`. Throws boost::system::system_error (or
    // std::runtime_error for a name no enumeration has) for text that is not
    // JSON or not a control document.
    static std::unique_ptr<LmapControlDto> read(const std::string& text);

    // What of the document a run would not use, each as "<place>: <why>" in the
    // order of the document, the place in the names the document wrote
    // ("tasks[0].option[3].measurement-parameters.objectives.CMDLINE[1]"):
    // members the reader does not take, values it leaves empty, measurement
    // parameters and QoS objectives it refuses. Empty for a document that runs
    // whole. Throws as read() does.
    static std::vector<std::string> unusedParts(const std::string& text);
};

}  // namespace tervane::measurement_library
