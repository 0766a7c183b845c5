#include "service/ControlDocumentFile.h"

#include <map>
#include <utility>

#include "dto/MeasurementTypeParameters.h"
#include "helper/BoostJsonHelper.h"
#include "json/LmapControlJson.h"
#include "json/TaskConfigurationJson.h"
#include "service/RequestProcessorService.h"
#include "service/RunTaskConfigurations.h"

namespace tervane::measurement_library {

namespace {

constexpr const char* parametersMember = "measurement_parameters";
// The member by which a reader picks the kind of what it reads.
constexpr const char* kindMember = "deserialize_type";
// Members whose writer writes less than their reader takes: only whether they read is compared.
constexpr const char* eventTypeMember = "eventType";

struct InternalForm {
    boost::json::value document;
    // The document wrote some wire names: places are told in them.
    bool fromWire = false;
};

InternalForm internalForm(const std::string& text) {
    InternalForm form{BoostJsonHelper::parse(text)};
    const LmapControlDto pairs;
    form.fromWire = RequestProcessorService::get().toInternalForm(pairs.keyTranslations, form.document);
    return form;
}

// Walks the document as it was written beside the same document as the reader
// took it (written back, every member it keeps), and notes each place where
// the two part.
class UnusedParts {
public:
    explicit UnusedParts(bool fromWire) {
        if (!fromWire) return;
        for (const auto& [internal, wire] : LmapControlDto().keyTranslations) wireNames_.emplace(internal, wire);
    }

    void compare(const boost::json::value& written, const boost::json::value& taken, const std::string& place) {
        if (const auto* object = written.if_object()) {
            const auto* takenObject = taken.if_object();
            for (const auto& [key, value] : *object) {
                const std::string here = member(place, key);
                if (key == parametersMember) {
                    parameters(value, here);
                    continue;
                }
                const boost::json::value* kept = takenObject ? takenObject->if_contains(key) : nullptr;
                if (value.is_null() || (key == kindMember && takenObject != nullptr)) continue;
                if (kept == nullptr) {
                    note(here, "not used: no member of this name is read here, or its value is not of the member's kind");
                } else if (kept->is_null()) {
                    note(here, "not used: its value does not read");
                } else if (key != eventTypeMember) {
                    compare(value, *kept, here);
                }
            }
        } else if (const auto* array = written.if_array()) {
            const auto* takenArray = taken.if_array();
            for (std::size_t i = 0; i < array->size(); ++i) {
                const std::string here = place + "[" + std::to_string(i) + "]";
                if (takenArray == nullptr || i >= takenArray->size()) {
                    note(here, "not used");
                } else {
                    compare((*array)[i], (*takenArray)[i], here);
                }
            }
        }
    }

    std::vector<std::string> parts;

private:
    std::string member(const std::string& place, boost::json::string_view key) const {
        const auto wire = wireNames_.find(std::string(key));
        const std::string name = wire == wireNames_.end() ? std::string(key) : wire->second;
        return place.empty() ? name : place + "." + name;
    }

    void note(const std::string& place, const std::string& why) { parts.push_back(place + ": " + why); }

    // The options' parameters, read by kind; the QoS objectives each on its own.
    void parameters(const boost::json::value& value, const std::string& place) {
        if (value.is_null()) return;
        std::unique_ptr<MeasurementTypeParameters> read;
        std::string why;
        try {
            read = boost::json::value_to<std::unique_ptr<MeasurementTypeParameters>>(value);
        } catch (const std::exception& error) {
            why = error.what();
        }
        if (read == nullptr) {
            const auto kind = BoostJsonHelper::readDeserializeType(value, "deserialize_type");
            note(place, why.empty() ? "not used: no kind of parameters is named \"" + kind.value_or("") + "\""
                                    : "not used: " + why);
            return;
        }
        if (dynamic_cast<const QoSMeasurementTypeParameters*>(read.get()) == nullptr) return;
        const auto* objectives = value.as_object().if_contains("objectives");
        if (objectives == nullptr) return;
        for (const auto& [type, list] : objectives->as_object()) {
            const std::string typePlace = place + ".objectives." + std::string(type);
            for (std::size_t i = 0; i < list.as_array().size(); ++i) objective(list.as_array()[i], typePlace, i);
        }
    }

    void objective(const boost::json::value& value, const std::string& typePlace, std::size_t index) {
        const std::string here = typePlace + "[" + std::to_string(index) + "]";
        const QosObjectiveReading reading = readQosObjective(value);
        if (!reading.refusal.empty()) {
            note(here, "refused: " + reading.refusal);
        } else if (reading.configuration == nullptr) {
            const auto type = BoostJsonHelper::readDeserializeType(value, "qostest");
            note(here, "refused: no task type is named \"" + type.value_or("") + "\"");
        } else if (const std::string numbers = objectiveNumberRefusals(*reading.configuration); !numbers.empty()) {
            note(here, "refused: " + numbers);
        }
    }

    std::map<std::string, std::string> wireNames_;
};

}  // namespace

std::unique_ptr<LmapControlDto> ControlDocumentFile::read(const std::string& text) {
    return boost::json::value_to<std::unique_ptr<LmapControlDto>>(internalForm(text).document);
}

std::vector<std::string> ControlDocumentFile::unusedParts(const std::string& text) {
    const InternalForm form = internalForm(text);
    const auto document = boost::json::value_to<std::unique_ptr<LmapControlDto>>(form.document);
    UnusedParts unused(form.fromWire);
    unused.compare(form.document, boost::json::value_from(*document), "");
    return std::move(unused.parts);
}

}  // namespace tervane::measurement_library
