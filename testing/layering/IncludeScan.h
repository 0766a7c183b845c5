#pragma once

// Checks the #include lines of every library against the layer table that the
// build writes (build/layering/manifest.txt, see cmake/ProjectLayers.cmake).
//
// The compiler alone cannot catch every breach: a quoted include is first
// looked up in the including file's own folder, so a source in a folder that
// several libraries share reaches its neighbours whatever its include path
// says. The scan resolves each include the way the compiler does and asks
// whether the library that owns the file found may be seen from the including
// library: its own files, and the public headers of what it links (public
// links of those, transitively).

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tervane::testing::layering {

struct Header {
    std::string includeName;  // as written in an #include line
    std::filesystem::path path;
    bool isPublic = true;
};

struct Library {
    std::string name;
    std::string layer;
    std::map<std::string, bool> links;  // linked library -> linked publicly
    std::vector<std::filesystem::path> sources;
    std::vector<std::filesystem::path> roots;        // folders whose headers must all be listed
    std::vector<std::filesystem::path> includeDirs;  // folders of this library's headers alone
    std::vector<Header> headers;                     // listed, plus those found in includeDirs
};

struct Manifest {
    std::vector<std::string> layers;  // bottom to top
    std::map<std::string, Library> libraries;

    // Reads the build's table and adds the headers found in each library's
    // include folders. Throws std::runtime_error for a line it cannot read.
    static Manifest read(const std::filesystem::path& file);

    int rankOf(const std::string& library) const;
    // The library itself and the libraries whose public headers it sees.
    std::set<std::string> visibleFrom(const std::string& library) const;
};

// Each check returns one line per breach ("<file>:<line>: <what>"), none when
// all is well.

// Links only to the same or a lower layer, and no cycle among the libraries.
std::vector<std::string> checkLinks(const Manifest& manifest);

// Every header under a library's root is listed by exactly one library; no
// include name is exposed by two libraries; no file belongs to two libraries.
std::vector<std::string> checkOwnership(const Manifest& manifest);

// Every #include of the library's sources and headers names a file that
// library may see.
std::vector<std::string> checkIncludes(const Manifest& manifest, const std::string& library);

}  // namespace tervane::testing::layering
