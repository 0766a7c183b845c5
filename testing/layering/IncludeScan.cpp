#include "IncludeScan.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tervane::testing::layering {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

bool isHeaderFile(const fs::path& path) {
    const std::string extension = path.extension().string();
    return extension == ".h" || extension == ".hh" || extension == ".hpp";
}

// Canonical where the file exists, so that a path through a header tree's link
// and the real path compare equal.
fs::path normalised(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

struct Owner {
    std::string library;
    bool isPublic = true;
    bool isSource = false;
};

struct Index {
    std::map<fs::path, Owner> files;                     // every listed file
    std::map<std::string, std::vector<Owner>> includes;  // include name -> exposing libraries
};

Index indexOf(const Manifest& manifest) {
    Index index;
    for (const auto& [name, library] : manifest.libraries) {
        for (const auto& source : library.sources) {
            index.files.emplace(normalised(source), Owner{name, false, true});
        }
        for (const auto& header : library.headers) {
            index.files[normalised(header.path)] = Owner{name, header.isPublic};
            index.includes[header.includeName].push_back(Owner{name, header.isPublic});
        }
    }
    return index;
}

struct IncludeLine {
    int line = 0;
    bool quoted = false;
    std::string name;
};

std::vector<IncludeLine> includeLinesOf(const fs::path& file) {
    static const std::regex includeLine(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::ifstream in(file);
    std::vector<IncludeLine> lines;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        std::smatch match;
        if (std::regex_search(text, match, includeLine)) {
            lines.push_back(IncludeLine{number, match[1] == "\"", match[2]});
        }
    }
    return lines;
}

std::string where(const fs::path& file, int line) { return file.string() + ":" + std::to_string(line) + ": "; }

}  // namespace

Manifest Manifest::read(const fs::path& file) {
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    Manifest manifest;
    std::string line;
    int number = 0;
    auto libraryNamed = [&](const std::string& name) -> Library& {
        auto found = manifest.libraries.find(name);
        if (found == manifest.libraries.end()) {
            throw std::runtime_error(where(file, number) + "library " + name + " is not declared before");
        }
        return found->second;
    };
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) {
            continue;
        }
        const auto fields = splitTabs(line);
        const std::string& kind = fields[0];
        auto need = [&](std::size_t count) {
            if (fields.size() != count) {
                throw std::runtime_error(where(file, number) + "expected " + std::to_string(count) + " fields");
            }
        };
        if (kind == "layer") {
            need(3);
            manifest.layers.push_back(fields[2]);
        } else if (kind == "target") {
            need(3);
            manifest.libraries[fields[1]] = Library{fields[1], fields[2], {}, {}, {}, {}, {}};
        } else if (kind == "link") {
            need(4);
            libraryNamed(fields[1]).links[fields[2]] = fields[3] == "public";
        } else if (kind == "source") {
            need(3);
            libraryNamed(fields[1]).sources.emplace_back(fields[2]);
        } else if (kind == "root") {
            need(3);
            libraryNamed(fields[1]).roots.emplace_back(fields[2]);
        } else if (kind == "header") {
            need(5);
            libraryNamed(fields[1]).headers.push_back(Header{fields[2], fields[3], fields[4] == "public"});
        } else if (kind == "includedir") {
            need(3);
            libraryNamed(fields[1]).includeDirs.emplace_back(fields[2]);
        } else {
            throw std::runtime_error(where(file, number) + "unknown record " + kind);
        }
    }
    for (auto& [name, library] : manifest.libraries) {
        for (const auto& dir : library.includeDirs) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
                if (it->is_regular_file() && isHeaderFile(it->path())) {
                    library.headers.push_back(
                        Header{it->path().lexically_relative(dir).generic_string(), it->path(), true});
                }
            }
        }
    }
    return manifest;
}

int Manifest::rankOf(const std::string& library) const {
    const auto found = libraries.find(library);
    if (found == libraries.end()) {
        return -1;
    }
    const auto layer = std::find(layers.begin(), layers.end(), found->second.layer);
    return layer == layers.end() ? -1 : static_cast<int>(layer - layers.begin());
}

std::set<std::string> Manifest::visibleFrom(const std::string& library) const {
    std::set<std::string> visible{library};
    std::function<void(const std::string&)> addPublicClosure = [&](const std::string& name) {
        if (!visible.insert(name).second) {
            return;
        }
        const auto found = libraries.find(name);
        if (found == libraries.end()) {
            return;
        }
        for (const auto& [dep, isPublic] : found->second.links) {
            if (isPublic) {
                addPublicClosure(dep);
            }
        }
    };
    const auto found = libraries.find(library);
    if (found != libraries.end()) {
        for (const auto& [dep, isPublic] : found->second.links) {
            addPublicClosure(dep);
        }
    }
    return visible;
}

std::vector<std::string> checkLinks(const Manifest& manifest) {
    std::vector<std::string> breaches;
    for (const auto& [name, library] : manifest.libraries) {
        const int rank = manifest.rankOf(name);
        if (rank < 0) {
            breaches.push_back(name + ": layer " + library.layer + " is not in the layer table");
        }
        for (const auto& [dep, isPublic] : library.links) {
            if (manifest.rankOf(dep) > rank) {
                breaches.push_back(name + " (layer " + library.layer + ") links " + dep + " of the higher layer " +
                                   manifest.libraries.at(dep).layer);
            }
        }
    }
    // Depth-first search; a library met again while it is on the path closes a cycle.
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& name) {
        state[name] = 1;
        path.push_back(name);
        const auto found = manifest.libraries.find(name);
        if (found != manifest.libraries.end()) {
            for (const auto& [dep, isPublic] : found->second.links) {
                if (state[dep] == 1) {
                    std::string cycle;
                    for (auto it = std::find(path.begin(), path.end(), dep); it != path.end(); ++it) {
                        cycle += *it + " -> ";
                    }
                    breaches.push_back("link cycle: " + cycle + dep);
                } else if (state[dep] == 0) {
                    visit(dep);
                }
            }
        }
        path.pop_back();
        state[name] = 2;
    };
    for (const auto& [name, library] : manifest.libraries) {
        if (state[name] == 0) {
            visit(name);
        }
    }
    return breaches;
}

std::vector<std::string> checkOwnership(const Manifest& manifest) {
    std::vector<std::string> breaches;
    std::map<fs::path, std::set<std::string>> owners;
    std::map<std::string, std::set<std::string>> exposers;
    std::set<fs::path> roots;
    for (const auto& [name, library] : manifest.libraries) {
        for (const auto& source : library.sources) {
            owners[normalised(source)].insert(name);
        }
        for (const auto& header : library.headers) {
            owners[normalised(header.path)].insert(name);
            exposers[header.includeName].insert(name);
            if (!fs::is_regular_file(header.path)) {
                breaches.push_back(name + ": header " + header.path.string() + " does not exist");
            }
        }
        for (const auto& root : library.roots) {
            roots.insert(normalised(root));
        }
    }
    for (const auto& [file, names] : owners) {
        if (names.size() > 1) {
            std::string list;
            for (const auto& name : names) list += " " + name;
            breaches.push_back(file.string() + ": belongs to more than one library:" + list);
        }
    }
    for (const auto& [includeName, names] : exposers) {
        if (names.size() > 1) {
            std::string list;
            for (const auto& name : names) list += " " + name;
            breaches.push_back("\"" + includeName + "\" is exposed by more than one library:" + list);
        }
    }
    for (const auto& root : roots) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            if (it->is_regular_file() && isHeaderFile(it->path()) && !owners.contains(normalised(it->path()))) {
                breaches.push_back(it->path().string() + ": listed by no library (add it to the HEADERS of one)");
            }
        }
    }
    return breaches;
}

std::vector<std::string> checkIncludes(const Manifest& manifest, const std::string& libraryName) {
    const Library& library = manifest.libraries.at(libraryName);
    const Index index = indexOf(manifest);
    const std::set<std::string> visible = manifest.visibleFrom(libraryName);
    auto mayUse = [&](const Owner& owner) {
        return owner.library == libraryName || (owner.isPublic && visible.contains(owner.library));
    };
    auto describe = [&](const Owner& owner) {
        const std::string kind = owner.isSource ? "a source of " : owner.isPublic ? "" : "a private header of ";
        return kind + owner.library + " (layer " + manifest.libraries.at(owner.library).layer + ")";
    };
    const std::string self = libraryName + " (layer " + library.layer + ")";

    struct ScannedFile {
        fs::path path;
        bool isPublicHeader = false;
    };
    std::vector<ScannedFile> files;
    for (const auto& source : library.sources) {
        files.push_back({source, false});
    }
    for (const auto& header : library.headers) {
        files.push_back({header.path, header.isPublic});
    }
    std::vector<std::string> breaches;
    for (const auto& [file, isPublicHeader] : files) {
        // What a public header includes, every consumer includes too.
        auto mayUseHere = [&](const Owner& owner) {
            return mayUse(owner) && !(isPublicHeader && !owner.isPublic);
        };
        for (const auto& include : includeLinesOf(file)) {
            const std::string at = where(file, include.line) + "\"" + include.name + "\" ";
            if (include.quoted) {
                const fs::path neighbour = file.parent_path() / include.name;
                if (fs::is_regular_file(neighbour)) {
                    const auto owner = index.files.find(normalised(neighbour));
                    if (owner == index.files.end()) {
                        // A private header beside its sources is the library's own.
                        if (normalised(neighbour.parent_path()) != normalised(file.parent_path())) {
                            breaches.push_back(at + "reaches " + neighbour.string() + ", which no library lists");
                        }
                    } else if (!mayUseHere(owner->second)) {
                        breaches.push_back(at + "is found beside the including file and belongs to " +
                                           describe(owner->second) + ", which " + self + " may not include" +
                                           (isPublicHeader ? " in a public header" : ""));
                    }
                    continue;
                }
            }
            const auto owners = index.includes.find(include.name);
            if (owners == index.includes.end()) {
                continue;  // the system's or a package's header
            }
            if (std::none_of(owners->second.begin(), owners->second.end(), mayUseHere)) {
                const Owner& owner = owners->second.front();
                const std::string why = owner.library == libraryName ? " may not include in a public header"
                                                                     : " does not link";
                breaches.push_back(at + "belongs to " + describe(owner) + ", which " + self + why);
            }
        }
    }
    return breaches;
}

}  // namespace tervane::testing::layering
