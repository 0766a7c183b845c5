#pragma once

// The names of the host's platform channels, in the order start-up makes them.

#include <array>
#include <string_view>

namespace tervane::host::channels {

inline constexpr std::string_view informationCollector = "tervane.varlo/informationCollector";
inline constexpr std::string_view informationCollectorStream = "tervane.varlo/informationCollector/stream";
inline constexpr std::string_view vyl = "tervane.varlo/vyl";
inline constexpr std::string_view vylIntermediate = "tervane.varlo/vyl-results/intermediate";
inline constexpr std::string_view vylMeasurementStatus = "tervane.varlo/vyl-results/measurement-status";
inline constexpr std::string_view vylQos = "tervane.varlo/vyl-results/qos";
inline constexpr std::string_view history = "tervane.varlo/history";
inline constexpr std::string_view settings = "tervane.varlo/settings";
inline constexpr std::string_view map = "tervane.varlo/map";
inline constexpr std::string_view monthlyMeasurements = "tervane.varlo/monthly-measurements";
inline constexpr std::string_view certifiedMeasurement = "tervane.varlo/certified-measurement";
inline constexpr std::string_view newsEntry = "tervane.varlo/news-entry";

enum class Kind { Method, Event };

struct ChannelEntry {
    Kind kind;
    std::string_view name;
};

inline constexpr std::array<ChannelEntry, 12> inCreationOrder = {{
    {Kind::Method, informationCollector},
    {Kind::Event, informationCollectorStream},
    {Kind::Method, vyl},
    {Kind::Event, vylIntermediate},
    {Kind::Event, vylMeasurementStatus},
    {Kind::Event, vylQos},
    {Kind::Method, history},
    {Kind::Method, settings},
    {Kind::Method, map},
    {Kind::Method, monthlyMeasurements},
    {Kind::Method, certifiedMeasurement},
    {Kind::Method, newsEntry},
}};

}  // namespace tervane::host::channels
