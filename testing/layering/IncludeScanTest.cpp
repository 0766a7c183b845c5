// The scan's rules on a small made-up project: two layers over one shared
// source tree, as the measurement library has them.

#include "IncludeScan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace tervane::testing::layering {
namespace {

namespace fs = std::filesystem;

// low (layer bottom): helper/Low.h, helper/Low.cpp, helper/LowTop.cpp at the
// root's top; high (layer top, links low publicly): helper/High.h,
// helper/HighPrivate.h (private), High.cpp at the root's top.
class Project {
public:
    Project() : root_(dir_.path() / "src") {
        write("helper/Low.h", "#pragma once\n#include <vector>\n");
        write("helper/Low.cpp", "#include \"helper/Low.h\"\n");
        write("LowTop.cpp", "#include \"helper/Low.h\"\n");
        write("helper/High.h", "#pragma once\n#include \"helper/Low.h\"\n");
        write("helper/HighPrivate.h", "#pragma once\n");
        write("High.cpp", "#include \"helper/High.h\"\n#include \"helper/HighPrivate.h\"\n");

        manifest_.layers = {"bottom", "top"};
        Library low{"low", "bottom", {}, {file("helper/Low.cpp"), file("LowTop.cpp")}, {root_}, {}, {}};
        low.headers.push_back(Header{"helper/Low.h", file("helper/Low.h"), true});
        Library high{"high", "top", {{"low", true}}, {file("High.cpp")}, {root_}, {}, {}};
        high.headers.push_back(Header{"helper/High.h", file("helper/High.h"), true});
        high.headers.push_back(Header{"helper/HighPrivate.h", file("helper/HighPrivate.h"), false});
        manifest_.libraries["low"] = low;
        manifest_.libraries["high"] = high;
    }

    fs::path file(const std::string& relative) const { return root_ / relative; }
    void write(const std::string& relative, const std::string& text) {
        fs::create_directories(file(relative).parent_path());
        std::ofstream(file(relative)) << text;
    }
    Manifest& manifest() { return manifest_; }

private:
    TempDir dir_;
    fs::path root_;
    Manifest manifest_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST(IncludeScan, TheLayeredProjectAsMadeIsClean) {
    Project project;
    EXPECT_TRUE(checkLinks(project.manifest()).empty());
    EXPECT_TRUE(checkOwnership(project.manifest()).empty()) << joined(checkOwnership(project.manifest()));
    EXPECT_TRUE(checkIncludes(project.manifest(), "low").empty()) << joined(checkIncludes(project.manifest(), "low"));
    EXPECT_TRUE(checkIncludes(project.manifest(), "high").empty())
        << joined(checkIncludes(project.manifest(), "high"));
}

TEST(IncludeScan, FindsEveryWayALowerLibraryReachesUp) {
    struct Case {
        const char* name;
        const char* file;
        const char* text;
        const char* expected;  // part of the one breach
    };
    const Case cases[] = {
        // The compiler finds this one beside the including file, whatever the include path says.
        {"a top-level source through its own folder", "LowTop.cpp", "#include \"helper/High.h\"\n",
         "is found beside the including file and belongs to high (layer top)"},
        {"a source by include name", "helper/Low.cpp", "#include \"helper/High.h\"\n",
         "belongs to high (layer top), which low (layer bottom) does not link"},
        {"a header in angle brackets", "helper/Low.h", "#pragma once\n#include <helper/High.h>\n",
         "belongs to high (layer top), which low (layer bottom) does not link"},
        {"a neighbour without a folder", "helper/Low.cpp", "#include \"High.h\"\n",
         "is found beside the including file and belongs to high"},
        {"a path out of the folder", "helper/Low.cpp", "#include \"../High.cpp\"\n",
         "belongs to a source of high (layer top)"},
        {"with blanks after the hash", "helper/Low.cpp", "  #  include   \"helper/High.h\"\n",
         "which low (layer bottom) does not link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Project project;
        project.write(c.file, c.text);
        const auto breaches = checkIncludes(project.manifest(), "low");
        ASSERT_EQ(breaches.size(), 1u) << joined(breaches);
        EXPECT_NE(breaches[0].find(c.expected), std::string::npos) << breaches[0];
    }
}

TEST(IncludeScan, PrivateHeadersStayWithTheirLibrary) {
    Project project;
    // Even a library that links high does not see its private headers.
    Library top2{"top2", "top", {{"high", false}}, {project.file("Top2.cpp")}, {}, {}, {}};
    project.manifest().libraries["top2"] = top2;
    project.write("Top2.cpp", "#include \"helper/High.h\"\n#include \"helper/HighPrivate.h\"\n");
    const auto breaches = checkIncludes(project.manifest(), "top2");
    ASSERT_EQ(breaches.size(), 1u) << joined(breaches);
    EXPECT_NE(breaches[0].find("\"helper/HighPrivate.h\" is found beside the including file and belongs to "
                               "a private header of high"),
              std::string::npos)
        << breaches[0];
}

TEST(IncludeScan, APublicHeaderKeepsToPublicHeaders) {
    Project project;
    // Its own sources may include it; its public header may not, since every
    // consumer of that header would then need it.
    project.write("helper/High.h", "#pragma once\n#include \"helper/HighPrivate.h\"\n");
    const auto breaches = checkIncludes(project.manifest(), "high");
    ASSERT_EQ(breaches.size(), 1u) << joined(breaches);
    EXPECT_NE(breaches[0].find("High.h:2: \"helper/HighPrivate.h\" belongs to a private header of high (layer top), "
                               "which high (layer top) may not include in a public header"),
              std::string::npos)
        << breaches[0];
}

TEST(IncludeScan, SeesOnlyPublicLinksOfWhatItLinks) {
    Project project;
    // mid links low privately: a library above mid does not see low.
    Library mid{"mid", "top", {{"low", false}}, {project.file("Mid.cpp")}, {}, {}, {}};
    Library upper{"upper", "top", {{"mid", true}}, {project.file("Upper.cpp")}, {}, {}, {}};
    project.manifest().libraries["mid"] = mid;
    project.manifest().libraries["upper"] = upper;
    project.write("Mid.cpp", "#include \"helper/Low.h\"\n");
    project.write("Upper.cpp", "#include <helper/Low.h>\n");
    EXPECT_TRUE(checkIncludes(project.manifest(), "mid").empty());
    const auto breaches = checkIncludes(project.manifest(), "upper");
    ASSERT_EQ(breaches.size(), 1u) << joined(breaches);
    EXPECT_NE(breaches[0].find("belongs to low (layer bottom), which upper (layer top) does not link"),
              std::string::npos);
}

TEST(IncludeScan, RefusesLinksUpwardAndCycles) {
    Project project;
    project.manifest().libraries["low"].links["high"] = true;
    const auto breaches = checkLinks(project.manifest());
    ASSERT_EQ(breaches.size(), 2u) << joined(breaches);
    EXPECT_EQ(breaches[0], "low (layer bottom) links high of the higher layer top");
    EXPECT_NE(breaches[1].find("link cycle: "), std::string::npos);
}

TEST(IncludeScan, EveryHeaderUnderARootIsListedOnce) {
    struct Case {
        const char* name;
        std::function<void(Project&)> change;
        const char* expected;
    };
    const Case cases[] = {
        {"an unlisted header", [](Project& p) { p.write("helper/Forgotten.h", "#pragma once\n"); },
         "Forgotten.h: listed by no library"},
        {"a header of two libraries",
         [](Project& p) {
             p.manifest().libraries["high"].headers.push_back(Header{"other/Low.h", p.file("helper/Low.h"), true});
         },
         "belongs to more than one library: high low"},
        {"one include name from two libraries",
         [](Project& p) {
             p.write("other/High.h", "#pragma once\n");
             p.manifest().libraries["low"].headers.push_back(Header{"helper/High.h", p.file("other/High.h"), true});
         },
         "\"helper/High.h\" is exposed by more than one library: high low"},
        {"a listed header that is not there",
         [](Project& p) {
             p.manifest().libraries["low"].headers.push_back(Header{"helper/Gone.h", p.file("helper/Gone.h"), true});
         },
         "low: header "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Project project;
        c.change(project);
        const auto breaches = checkOwnership(project.manifest());
        ASSERT_EQ(breaches.size(), 1u) << joined(breaches);
        EXPECT_NE(breaches[0].find(c.expected), std::string::npos) << breaches[0];
    }
}

TEST(IncludeScan, ReadsTheBuildsTable) {
    Project project;
    const fs::path include = project.file("../include");
    fs::create_directories(include / "lib");
    std::ofstream(include / "lib" / "Api.h") << "#pragma once\n";
    const fs::path table = project.file("../manifest.txt");
    std::ofstream(table) << "layer\t0\tbottom\nlayer\t1\ttop\n"
                         << "target\tlow\tbottom\n"
                         << "source\tlow\t" << project.file("helper/Low.cpp").string() << "\n"
                         << "root\tlow\t" << project.file("").string() << "\n"
                         << "header\tlow\thelper/Low.h\t" << project.file("helper/Low.h").string() << "\tpublic\n"
                         << "target\tlib\tbottom\n"
                         << "includedir\tlib\t" << include.string() << "\n"
                         << "target\thigh\ttop\n"
                         << "link\thigh\tlow\tprivate\n";
    const Manifest manifest = Manifest::read(table);
    EXPECT_EQ(manifest.layers, (std::vector<std::string>{"bottom", "top"}));
    EXPECT_EQ(manifest.rankOf("high"), 1);
    EXPECT_EQ(manifest.libraries.at("high").links.at("low"), false);
    ASSERT_EQ(manifest.libraries.at("lib").headers.size(), 1u);
    EXPECT_EQ(manifest.libraries.at("lib").headers[0].includeName, "lib/Api.h");
    EXPECT_EQ(manifest.visibleFrom("high"), (std::set<std::string>{"high", "low"}));

    std::ofstream(table, std::ios::app) << "link\tnobody\tlow\tpublic\n";
    EXPECT_THROW(Manifest::read(table), std::runtime_error);
}

}  // namespace
}  // namespace tervane::testing::layering
