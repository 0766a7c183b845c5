#pragma once

// Which REST resource of the facade a method and path name, and the values
// the path carries. Internal to the controller peer.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/ControllerPeer.h"

namespace tervane::testing::controller_peer {

struct Route {
    ControllerPeer::Resource resource = ControllerPeer::Resource::Other;
    // "list", "details", "full", "disassociate", "disassociate-agent" (history);
    // "info", "markers" (map); "count"; "news"; "settings", "create", "get",
    // "check", "complete", "abort", "past" (certified measurement).
    std::string operation;
    std::string agent;        // the path segment as sent (still percent-encoded)
    std::string measurement;  // likewise
};

// Matches the path alone or under "/api/vN"; a trailing "/" is ignored.
// Nothing for a path or method that is none of the facade's resources.
std::optional<Route> restRoute(std::string_view method, std::string_view path);

// "/api/vN" followed by the rest, or the path itself: the rest.
std::string_view withoutApiPrefix(std::string_view path);

// The query's parameters, percent-decoded; a key given twice keeps its last value.
std::map<std::string, std::string> queryParameters(std::string_view query);

// The file names of the fixtures the REST resources answer from, under rest/.
std::vector<std::string> restFixtureFiles();

}  // namespace tervane::testing::controller_peer
