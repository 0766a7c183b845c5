#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dto/LmapControlDto.h"
#include "helper/BoostJsonHelper.h"
#include "json/LmapControlJson.h"
#include "service/RequestProcessorService.h"

namespace tervane::measurement_library {
namespace {

using KeyTranslations = RequestProcessorService::KeyTranslations;

const KeyTranslations& controlPairs() {
    static const LmapControlDto document;
    return document.keyTranslations;
}

const KeyTranslations reportPairs = {
    {"agent_id", "agent-id"}, {"group_id", "group-id"}, {"measurement_point", "measurement-point"}};

std::string translated(const KeyTranslations& pairs, std::string text) {
    RequestProcessorService::get().translateString(pairs, text);
    return text;
}

TEST(LmapKeyTranslation, ControlDocumentCarriesExactlyTheElevenPairsInSetOrder) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"additional_request_info", "additional-request-info"},
        {"additional_response_info", "additional-response-info"},
        {"agent_id", "agent-id"},
        {"eventType", "event-type"},
        {"executionMode", "execution-mode"},
        {"group_id", "group-id"},
        {"isDefault", "default"},
        {"lastInvocation", "last-invocation"},
        {"measurement_parameters", "measurement-parameters"},
        {"random_spread", "random-spread"},
        {"suppressionTag", "suppression-tag"},
    };
    EXPECT_EQ(std::vector(controlPairs().begin(), controlPairs().end()), expected);
}

struct TranslationCase {
    const char* name;
    const KeyTranslations* pairs;
    std::string input;
    std::string expected;  // empty: the input, unchanged
};

TEST(LmapKeyTranslation, RenamesWholeMemberNamesOnlyInTheDirectionTheDocumentShows) {
    const std::vector<TranslationCase> cases = {
        {"internal names become wire names", &controlPairs(),
         R"({"agent":{"agent_id":"a","group_id":"g"},"additional_request_info":{},"additional_response_info":{},)"
         R"("events":[{"random_spread":1,"eventType":null}],"schedules":[{"executionMode":"SEQUENTIAL",)"
         R"("suppressionTag":[],"lastInvocation":"","action":[{"suppressionTag":[],"lastInvocation":""}]}]})",
         R"({"agent":{"agent-id":"a","group-id":"g"},"additional-request-info":{},"additional-response-info":{},)"
         R"("events":[{"random-spread":1,"event-type":null}],"schedules":[{"execution-mode":"SEQUENTIAL",)"
         R"("suppression-tag":[],"last-invocation":"","action":[{"suppression-tag":[],"last-invocation":""}]}]})"},
        {"wire names become internal names, in place", &controlPairs(),
         R"({"a":1,"additional-request-info":{"agent_uuid":"u"},"b":{"tasks":[{"option":[{"name":"x",)"
         R"("measurement-parameters":{"download":[{"default":true,"streams":1}]}}]}]},"c":2})",
         R"({"a":1,"additional_request_info":{"agent_uuid":"u"},"b":{"tasks":[{"option":[{"name":"x",)"
         R"("measurement_parameters":{"download":[{"isDefault":true,"streams":1}]}}]}]},"c":2})"},
        {"string values holding key names stay", &controlPairs(),
         R"({"agent-id":"default","name":"agent-id","value":"isDefault default execution-mode","tag":["default"]})",
         R"({"agent_id":"default","name":"agent-id","value":"isDefault default execution-mode","tag":["default"]})"},
        {"a value that looks like JSON stays", &controlPairs(),
         R"({"value":"{\"agent_id\":1}","agent_id":"x"})", R"({"value":"{\"agent_id\":1}","agent-id":"x"})"},
        {"names that merely contain a key stay", &controlPairs(),
         R"({"agent-id":"x","classes":[{"default":true},{"isDefault":false},{"defaults":1,"non-default":2}]})",
         R"({"agent_id":"x","classes":[{"isDefault":true},{"isDefault":false},{"defaults":1,"non-default":2}]})"},
        {"every occurrence once", &controlPairs(), R"([{"default":true},{"default":false},{"x":{"default":null}}])",
         R"([{"isDefault":true},{"isDefault":false},{"x":{"isDefault":null}}])"},
        {"both forms: forward only, the existing wire name stays", &controlPairs(),
         R"({"agent":{"agent_id":"a"},"other":{"agent-id":"b","execution-mode":"SEQUENTIAL"}})",
         R"({"agent":{"agent-id":"a"},"other":{"agent-id":"b","execution-mode":"SEQUENTIAL"}})"},
        // The first pair in set order that occurs decides, here "additional_request_info".
        {"an answer already in internal form is turned into the wire form", &controlPairs(),
         R"({"additional_request_info":{},"agent":{"agent-id":"x","group_id":"g"}})",
         R"({"additional-request-info":{},"agent":{"agent-id":"x","group-id":"g"}})"},
        {"a name given twice after the rename: first place, last value", &controlPairs(),
         R"({"agent_id":"a","n":1,"agent-id":"b"})", R"({"agent-id":"b","n":1})"},
        {"report pairs: measurement_point", &reportPairs,
         R"({"agent_id":"a","group_id":"g","measurement_point":"mp","note":"measurement_point","eventType":1})",
         R"({"agent-id":"a","group-id":"g","measurement-point":"mp","note":"measurement_point","eventType":1})"},
        {"no key of the set: the text as it was", &controlPairs(),
         "{ \"name\" : \"agent_id\", // agent-id\n \"n\": 1.50, \"m\": [1,2,] }", ""},
        {"not JSON: the text as it was", &controlPairs(), R"({"agent_id": "a", )", ""},
        {"empty text", &controlPairs(), "", ""},
        {"a bare string", &controlPairs(), R"("agent_id")", ""},
    };
    for (const TranslationCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(translated(*c.pairs, c.input), c.expected.empty() ? c.input : c.expected);
    }
}

TEST(LmapKeyTranslation, RenamedDocumentsComeBackCompactWithTheirValues) {
    // Comments and blanks go once something is renamed; numbers keep their values.
    EXPECT_EQ(translated(controlPairs(), "{ \"agent-id\" : 1.50 , /* c */ \"n\" : [ 1 , 18446744073709551615 ] }"),
              R"({"agent_id":1.5E0,"n":[1,18446744073709551615]})");
}

TEST(LmapKeyTranslation, ProcessRequestUsesTheDocumentsOwnPairsAndIgnoresANullDocument) {
    std::string text = R"({"agent_id":"a","measurement_point":"m"})";
    RequestProcessorService::get().processRequest<LmapControlDto>(nullptr, text);
    EXPECT_EQ(text, R"({"agent_id":"a","measurement_point":"m"})");

    const LmapControlDto document;
    RequestProcessorService::get().processRequest(&document, text);
    EXPECT_EQ(text, R"({"agent-id":"a","measurement_point":"m"})");
}

// Toward the internal form only: a wire document, a mixed one and an internal
// one all come out internal; string values that hold key names stay.
TEST(LmapKeyTranslation, ToTheInternalFormWhateverFormTheDocumentIsIn) {
    const std::string internal =
        R"({"agent":{"agent_id":"agent-id","group_id":"g"},"tasks":[{"option":[{"measurement_parameters":null}]}],)"
        R"("schedules":[{"executionMode":"SEQUENTIAL","suppressionTag":[]}]})";
    struct Case {
        const char* name;
        std::string input;
        bool renamed;
    };
    const Case cases[] = {
        {"the wire form",
         R"({"agent":{"agent-id":"agent-id","group-id":"g"},"tasks":[{"option":[{"measurement-parameters":null}]}],)"
         R"("schedules":[{"execution-mode":"SEQUENTIAL","suppression-tag":[]}]})",
         true},
        // The first pair found shows the internal form here: the two-way translation would go
        // to the wire form and leave the document a mix.
        {"a mix",
         R"({"agent":{"agent_id":"agent-id","group-id":"g"},"tasks":[{"option":[{"measurement-parameters":null}]}],)"
         R"("schedules":[{"executionMode":"SEQUENTIAL","suppression-tag":[]}]})",
         true},
        {"the internal form", internal, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::json::value document = BoostJsonHelper::parse(c.input);
        EXPECT_EQ(RequestProcessorService::get().toInternalForm(controlPairs(), document), c.renamed);
        EXPECT_EQ(BoostJsonHelper::serialize(document), internal);
    }
}

// A document whose texts hold every key name, in both forms, travels to the
// wire form and back without a change to any of them.
TEST(LmapKeyTranslation, ADocumentSurvivesTheWayToTheWireAndBack) {
    std::string allNames;
    for (const auto& [internal, wire] : controlPairs()) {
        allNames += internal + " " + wire + " ";
    }
    LmapControlDto document;
    document.agent.agent_id = allNames;
    document.agent.group_id = "group_id";
    document.capabilities.tag = {"default", "isDefault", "agent-id"};
    document.tasks.push_back(LmapTaskDto{"default", {}, allNames});
    document.tasks[0].option.push_back(LmapOptionDto{"execution-mode", allNames, nullptr});
    LmapScheduleDto schedule;
    schedule.name = "last-invocation";
    schedule.tag = {"suppressionTag", "suppression-tag"};
    schedule.lastInvocation = allNames;
    schedule.action.emplace_back();
    schedule.action[0].lastMessage = allNames;
    document.schedules.push_back(std::move(schedule));
    document.events.push_back(LmapEventDto{5, "random_spread", nullptr});
    document.additional_response_info.provider_name = allNames;

    const std::string internal = BoostJsonHelper::print(document);
    std::string wire = internal;
    RequestProcessorService::get().processRequest(&document, wire);

    const boost::json::value parsed = BoostJsonHelper::parse(wire);
    const boost::json::object& root = parsed.as_object();
    EXPECT_TRUE(root.contains("additional-request-info"));
    EXPECT_TRUE(root.contains("additional-response-info"));
    EXPECT_FALSE(root.contains("additional_request_info"));
    EXPECT_EQ(root.at("agent").as_object().at("agent-id").as_string(), allNames);
    EXPECT_EQ(root.at("agent").as_object().at("group-id").as_string(), "group_id");
    const boost::json::object& wireSchedule = root.at("schedules").as_array().at(0).as_object();
    EXPECT_TRUE(wireSchedule.contains("execution-mode"));
    EXPECT_TRUE(wireSchedule.contains("suppression-tag"));
    EXPECT_EQ(wireSchedule.at("last-invocation").as_string(), allNames);
    EXPECT_TRUE(wireSchedule.at("action").as_array().at(0).as_object().contains("last-invocation"));
    EXPECT_TRUE(root.at("events").as_array().at(0).as_object().contains("random-spread"));
    EXPECT_TRUE(root.at("events").as_array().at(0).as_object().contains("event-type"));
    EXPECT_TRUE(root.at("tasks").as_array().at(0).as_object().at("option").as_array().at(0).as_object().contains(
        "measurement-parameters"));

    // Back again, as an answer would be, with the pairs of a fresh document.
    RequestProcessorService::get().translateString(LmapControlDto().keyTranslations, wire);
    EXPECT_EQ(wire, internal);
}

}  // namespace
}  // namespace tervane::measurement_library
