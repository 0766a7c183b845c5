#include "platform_command_line/CommandLine.h"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <vector>

#include "vyl/Version.h"

namespace tervane::command_line {

namespace po = boost::program_options;

struct Options::Table {
    po::options_description description;
    // By long name.
    std::map<std::string, std::function<void(const std::string&)>> handlers;
    // By long name: those eachOnce() lets come again.
    std::set<std::string> repeatable;
    bool eachOnce = false;

    // Throws po::multiple_occurrences for the first option that comes again.
    void refuseRepeats(const po::parsed_options& parsed) const;
};

Options::Options(std::string program, std::string usage)
    : program_(std::move(program)), usage_(std::move(usage)), table_(std::make_unique<Table>()) {
    table_->description.add_options()("help,h", "")("version", "");
}

Options::~Options() = default;

namespace {

// The hidden option that takes the words which are no option; no option name has a blank.
constexpr const char* strayKey = "stray word";

std::string longName(const std::string& names) {
    return names.substr(0, names.find(','));
}

}  // namespace

Options& Options::flag(const std::string& names, std::function<void()> seen) {
    table_->description.add_options()(names.c_str(), po::value<std::string>()->zero_tokens()->implicit_value(""), "");
    table_->handlers[longName(names)] = [seen = std::move(seen)](const std::string&) { seen(); };
    return *this;
}

Options& Options::value(const std::string& names, std::function<void(const std::string&)> given) {
    table_->description.add_options()(names.c_str(), po::value<std::string>(), "");
    table_->handlers[longName(names)] = std::move(given);
    return *this;
}

Options& Options::repeatable(const std::string& names, std::function<void(const std::string&)> given) {
    value(names, std::move(given));
    table_->repeatable.insert(longName(names));
    return *this;
}

void Options::Table::refuseRepeats(const po::parsed_options& parsed) const {
    std::set<std::string> seen;
    for (const po::option& option : parsed.options) {
        if (option.string_key.empty() || repeatable.count(option.string_key) != 0) {
            continue;
        }
        if (!seen.insert(option.string_key).second) {
            po::multiple_occurrences twice;
            twice.set_option_name(option.string_key);
            twice.set_prefix(po::command_line_style::allow_long);
            throw twice;
        }
    }
}

Options& Options::eachOnce() {
    table_->eachOnce = true;
    return *this;
}

bool Options::parseOrThrow(int argc, const char* const* argv, std::ostream& out) {
    po::parsed_options parsed(&table_->description);
    try {
        const int style = po::command_line_style::unix_style & ~po::command_line_style::allow_guessing;
        // Every word that is no option is taken as a hidden one, so that the refusal can name
        // the first (the option library's own refusal names none).
        po::options_description withWords;
        withWords.add(table_->description);
        withWords.add_options()(strayKey, po::value<std::vector<std::string>>(), "");
        po::positional_options_description words;
        words.add(strayKey, -1);
        po::command_line_parser parser(argc, argv);
        parser.options(withWords).style(style).positional(words);
        parsed = parser.run();
        for (const po::option& option : parsed.options) {
            if (option.string_key == strayKey) {
                throw UsageError("stray argument '" + option.value.front() + "': every argument is an option");
            }
        }
        if (table_->eachOnce) {
            table_->refuseRepeats(parsed);
        }
    } catch (const po::error& error) {
        throw UsageError(error.what());
    }
    for (const po::option& option : parsed.options) {
        if (option.string_key == "help") {
            out << usage_;
            return false;
        }
        if (option.string_key == "version") {
            out << versionLine(program_) << "\n";
            return false;
        }
    }
    // A handler may act (open a file, start a step): none runs before the whole command line
    // has been taken.
    for (const po::option& option : parsed.options) {
        const auto& handler = table_->handlers.at(option.string_key);
        handler(option.value.empty() ? std::string() : option.value.front());
    }
    return true;
}

void Options::parse(int argc, const char* const* argv) {
    try {
        if (!parseOrThrow(argc, argv, std::cout)) {
            std::cout.flush();
            std::exit(0);
        }
    } catch (const UsageError& error) {
        fail(error.what());
    }
}

void Options::fail(const std::string& reason) const {
    std::exit(usageError(program_, reason));
}

int usageError(const std::string& program, const std::string& reason) {
    std::cerr << program << ": " << reason << "\nTry '" << program << " --help' for more information.\n";
    std::cerr.flush();
    return 2;
}

std::string versionLine(const std::string& program) {
    return program + " " + vyl::kProjectVersion;
}

}  // namespace tervane::command_line
