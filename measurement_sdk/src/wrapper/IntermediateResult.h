#pragma once

// One snapshot of the speed test's progress for the host.

#include "platform_foundation/String.h"
#include "wrapper/Property.h"

namespace tervane::wrapper {

class IntermediateResult {
    using String = platform::foundation::String;

    VYL_WRAPPER_PROPERTY(String, currentPhase, setCurrentPhase);
    VYL_WRAPPER_PROPERTY(int, currentPhaseNum, setCurrentPhaseNum);
    VYL_WRAPPER_PROPERTY(int, numPhases, setNumPhases);
    VYL_WRAPPER_PROPERTY(float, phaseProgress, setPhaseProgress);  // fraction
    VYL_WRAPPER_PROPERTY(float, totalProgress, setTotalProgress);  // fraction
    VYL_WRAPPER_PROPERTY(double, rttAvgNs, setRttAvgNs);
    VYL_WRAPPER_PROPERTY(double, dlAvgBps, setDlAvgBps);
    VYL_WRAPPER_PROPERTY(double, ulAvgBps, setUlAvgBps);
    // Whether the figures are of a pre-test; the record's flag, carried
    // through so that the host can tell the user interface.
    VYL_WRAPPER_PROPERTY(bool, isPretest, setIsPretest);
    VYL_WRAPPER_PROPERTY(String, serverName, setServerName);
    VYL_WRAPPER_PROPERTY(String, serverLocation, setServerLocation);
    VYL_WRAPPER_PROPERTY(String, providerName, setProviderName);
    VYL_WRAPPER_PROPERTY(String, agentPublicIp, setAgentPublicIp);
};

}  // namespace tervane::wrapper
