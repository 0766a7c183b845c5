// The project's own libraries against their layer table: links, ownership of
// every header, and every #include line of every library.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IncludeScan.h"

namespace tervane::testing::layering {
namespace {

const Manifest& projectManifest() {
    static const Manifest manifest = Manifest::read(VYL_LAYER_MANIFEST);
    return manifest;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST(Layering, LinksGoDownwardWithoutCycles) {
    const auto breaches = checkLinks(projectManifest());
    EXPECT_TRUE(breaches.empty()) << joined(breaches);
}

TEST(Layering, EveryHeaderBelongsToOneLibrary) {
    const auto breaches = checkOwnership(projectManifest());
    EXPECT_TRUE(breaches.empty()) << joined(breaches);
}

TEST(Layering, TheManifestNamesTheLayeredLibraries) {
    const Manifest& manifest = projectManifest();
    for (const char* name : {"measurement_platform", "zept_shared", "vyl_log", "measurement_framework",
                             "measurement_control", "measurement_tasks", "measurement_lib"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(manifest.libraries.contains(name));
        EXPECT_FALSE(manifest.libraries.at(name).sources.empty());
        EXPECT_FALSE(manifest.libraries.at(name).headers.empty());
    }
    // The order the core relies on, bottom to top.
    EXPECT_LT(manifest.rankOf("measurement_platform"), manifest.rankOf("zept_shared"));
    EXPECT_LT(manifest.rankOf("zept_shared"), manifest.rankOf("measurement_framework"));
    EXPECT_LT(manifest.rankOf("vyl_log"), manifest.rankOf("measurement_lib"));
    EXPECT_LT(manifest.rankOf("measurement_framework"), manifest.rankOf("measurement_control"));
    EXPECT_LT(manifest.rankOf("measurement_control"), manifest.rankOf("measurement_tasks"));
    EXPECT_LT(manifest.rankOf("measurement_tasks"), manifest.rankOf("measurement_lib"));
}

// Every program reads its command line through this library, the host and the peers as well
// as vyl-measure: in the lowest layer, it is below all of them.
TEST(Layering, TheCommandLineReaderIsInTheLowestLayer) {
    const Manifest& manifest = projectManifest();
    ASSERT_TRUE(manifest.libraries.contains("measurement_platform_command_line"));
    EXPECT_EQ(manifest.libraries.at("measurement_platform_command_line").layer, "platform");
    EXPECT_EQ(manifest.rankOf("measurement_platform_command_line"), 0);
    EXPECT_FALSE(manifest.libraries.at("measurement_platform_command_line").sources.empty());
}

class IncludesOf : public ::testing::TestWithParam<std::string> {};

TEST_P(IncludesOf, StayWithinWhatTheLibraryLinks) {
    const auto breaches = checkIncludes(projectManifest(), GetParam());
    EXPECT_TRUE(breaches.empty()) << joined(breaches);
}

std::vector<std::string> libraryNames() {
    std::vector<std::string> names;
    for (const auto& [name, library] : projectManifest().libraries) names.push_back(name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Library, IncludesOf, ::testing::ValuesIn(libraryNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace tervane::testing::layering
