#pragma once

// Obtains the control document of a run: from a file, from the controller, or
// both, verifying or registering the agent on the way, and settles the
// collector address of the run from the document's options.

#include <functional>

namespace Poco {
class Logger;
}

namespace tervane::measurement_library {

class RunnerConfiguration;
struct StartMeasurementParameters;

// One load per measurement, on the measurement thread; it blocks for the
// controller's answers (10 s each at most). It uses the process-wide
// controller client and agent identity, which the executor has configured for
// this run; the requests speak for the agent the run configuration names.
class ControlDocumentLoader {
public:
    // `logger` receives every line of the load; `stopped` tells whether the
    // measurement has been stopped, after which no further request is sent.
    ControlDocumentLoader(Poco::Logger& logger, std::function<bool()> stopped);

    // Puts the document into `configuration.lmapControlDto` (empty when none
    // came) and settles its agent identifier and collector address. The
    // controller's certified-measurement identifier replaces the one of
    // `startParameters` when both are there. Only the file step catches its
    // failures; the others reach the caller.
    void load(RunnerConfiguration& configuration, bool allowRegistration, bool reloadLmapControlDto,
              StartMeasurementParameters* startParameters) const;

private:
    // True when the file gave a document.
    bool readFromFile(RunnerConfiguration& configuration) const;
    void verifyAgentUuid(RunnerConfiguration& configuration) const;
    void registerAgent(RunnerConfiguration& configuration) const;
    void fetchFromController(RunnerConfiguration& configuration, bool reloadLmapControlDto) const;
    void takeCollectorUrl(RunnerConfiguration& configuration, StartMeasurementParameters* startParameters) const;

    Poco::Logger& logger;
    std::function<bool()> stopped;
};

}  // namespace tervane::measurement_library
