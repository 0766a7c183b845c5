#include <gtest/gtest.h>

#include "zeptproto/Codec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zeptproto::Msg;

Bytes encoded(const google::protobuf::Message& message) {
    Bytes out;
    EXPECT_TRUE(zeptproto::encode(message, out).has_value());
    EXPECT_EQ(out.size(), zeptproto::encoded_len(message));
    return out;
}

Msg decoded(const Bytes& bytes) {
    auto msg = zeptproto::decode<Msg>(bytes);
    EXPECT_TRUE(msg.has_value()) << msg.error().to_string();
    return msg ? *msg : Msg{};
}

TEST(MessagesTest, EncodingsOfTheProtocol) {
    Msg empty;
    Msg quit;
    quit.mutable_quit_request();
    Msg udp5;
    udp5.mutable_rtt_udp_request()->set_identifier(5);
    Msg udp0;
    udp0.mutable_rtt_udp_request();
    Msg pretest;
    pretest.set_message_id(7);
    pretest.mutable_downlink_pretest_request()->set_count(1);
    Msg ok;
    ok.mutable_generic_response()->set_status_code(zeptproto::OK);
    Msg initNoInfo;
    initNoInfo.mutable_measurement_init_response()->set_chunksize(4096);
    Msg initEmptyInfo;
    initEmptyInfo.mutable_measurement_init_response()->mutable_connection_info();
    Msg negativeStatus;
    negativeStatus.mutable_generic_response()->set_status_code(static_cast<zeptproto::StatusCode>(-1));

    const struct {
        const char* name;
        const Msg& msg;
        Bytes bytes;
    } cases[] = {
        {"no submsg", empty, {}},
        {"quit", quit, {0x72, 0x00}},
        {"udp request 5", udp5, {0x62, 0x02, 0x08, 0x05}},
        {"udp request 0 keeps its alternative", udp0, {0x62, 0x00}},
        {"message id and pretest", pretest, {0x08, 0x07, 0x2a, 0x02, 0x08, 0x01}},
        {"generic ok", ok, {0x12, 0x02, 0x08, 0x01}},
        {"init response without connection info", initNoInfo, {0x22, 0x03, 0x08, 0x80, 0x20}},
        {"init response with empty connection info", initEmptyInfo, {0x22, 0x02, 0x1a, 0x00}},
        {"negative status takes ten bytes", negativeStatus,
         {0x12, 0x0b, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded(c.msg), c.bytes);
        // Decoding gives back a message with the same encoding.
        EXPECT_EQ(encoded(decoded(c.bytes)), c.bytes);
    }
}

TEST(MessagesTest, DecodingKeepsPresence) {
    const Msg empty = decoded({});
    EXPECT_EQ(empty.submsg_case(), Msg::SUBMSG_NOT_SET);
    EXPECT_EQ(empty.message_id(), 0u);

    const Msg udp0 = decoded({0x62, 0x00});
    ASSERT_TRUE(udp0.has_rtt_udp_request());
    EXPECT_EQ(udp0.rtt_udp_request().identifier(), 0u);

    const Msg init = decoded({0x22, 0x02, 0x1a, 0x00});
    ASSERT_TRUE(init.has_measurement_init_response());
    ASSERT_TRUE(init.measurement_init_response().has_connection_info());
    const auto& info = init.measurement_init_response().connection_info();
    EXPECT_EQ(info.remote_ip(), "");
    EXPECT_EQ(info.remote_port(), 0u);
    EXPECT_EQ(info.server_ip(), "");
    EXPECT_EQ(info.server_port(), 0u);

    EXPECT_FALSE(decoded({0x22, 0x00}).measurement_init_response().has_connection_info());
}

TEST(MessagesTest, RepeatedFieldsMergeOrReplace) {
    // A downlink test request followed by a quit request: the later alternative wins.
    const Msg replaced = decoded({0x32, 0x02, 0x08, 0x0a, 0x72, 0x00});
    EXPECT_TRUE(replaced.has_quit_request());

    // Two init responses, the first with a chunk size only, the second with connection info only.
    const Msg merged = decoded({0x22, 0x02, 0x08, 0x10, 0x22, 0x06, 0x1a, 0x04, 0x1a, 0x02, 'a', 'b'});
    ASSERT_TRUE(merged.has_measurement_init_response());
    EXPECT_EQ(merged.measurement_init_response().chunksize(), 16u);
    EXPECT_EQ(merged.measurement_init_response().connection_info().remote_ip(), "ab");

    // Two connection infos inside one response merge field by field.
    const Msg infos = decoded({0x22, 0x0a, 0x1a, 0x03, 0x20, 0xd2, 0x09, 0x1a, 0x03, 0x30, 0xfe, 0x2f});
    EXPECT_EQ(infos.measurement_init_response().connection_info().remote_port(), 1234u);
    EXPECT_EQ(infos.measurement_init_response().connection_info().server_port(), 6142u);

    // For a scalar the last occurrence wins.
    EXPECT_EQ(decoded({0x08, 0x01, 0x08, 0x02}).message_id(), 2u);
}

TEST(MessagesTest, ScalarDecodingRules) {
    // 2^32 + 1 keeps its low 32 bits.
    EXPECT_EQ(decoded({0x08, 0x81, 0x80, 0x80, 0x80, 0x10}).message_id(), 1u);

    const Msg progress = decoded({0x4a, 0x02, 0x18, 0x02});
    EXPECT_TRUE(progress.uplink_test_progress_notification().completed());
    EXPECT_EQ(encoded(progress), (Bytes{0x4a, 0x02, 0x18, 0x01}));

    const Msg unknownStatus = decoded({0x12, 0x02, 0x08, 0x09});
    ASSERT_TRUE(unknownStatus.has_generic_response());
    EXPECT_EQ(static_cast<int>(unknownStatus.generic_response().status_code()), 9);
    EXPECT_EQ(zeptproto::status_code(unknownStatus.generic_response()), zeptproto::UNKNOWN_MESSAGE);
    EXPECT_EQ(encoded(unknownStatus), (Bytes{0x12, 0x02, 0x08, 0x09}));
    EXPECT_EQ(zeptproto::to_debug_string(unknownStatus),
              "Msg { message_id: 0, submsg: Some(GenericResponse(GenericResponse { status_code: 9, "
              "description: \"\" })) }");
}

TEST(MessagesTest, UnknownFieldsAreSkippedAndDropped) {
    const struct {
        const char* name;
        Bytes bytes;
        Msg::SubmsgCase submsg;
    } cases[] = {
        {"field 11 length-delimited", {0x5a, 0x00}, Msg::SUBMSG_NOT_SET},
        {"field 11 varint", {0x58, 0x05}, Msg::SUBMSG_NOT_SET},
        {"field 11 fixed32", {0x5d, 1, 2, 3, 4}, Msg::SUBMSG_NOT_SET},
        {"field 11 fixed64", {0x59, 1, 2, 3, 4, 5, 6, 7, 8}, Msg::SUBMSG_NOT_SET},
        {"field 11 group", {0x5b, 0x08, 0x01, 0x5c}, Msg::SUBMSG_NOT_SET},
        {"nested groups", {0x5b, 0x63, 0x08, 0x01, 0x64, 0x5c}, Msg::SUBMSG_NOT_SET},
        {"unknown field holding invalid UTF-8", {0x5a, 0x01, 0xff}, Msg::SUBMSG_NOT_SET},
        {"large unknown field number", {0xf8, 0xff, 0xff, 0xff, 0x0f, 0x01}, Msg::SUBMSG_NOT_SET},
        {"fields of a quit request", {0x72, 0x04, 0x08, 0x05, 0x12, 0x00}, Msg::kQuitRequest},
        {"unknown field before the alternative", {0x5a, 0x00, 0x72, 0x00}, Msg::kQuitRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Msg msg = decoded(c.bytes);
        EXPECT_EQ(msg.submsg_case(), c.submsg);
        const Bytes reencoded = encoded(msg);
        EXPECT_EQ(reencoded, c.submsg == Msg::kQuitRequest ? (Bytes{0x72, 0x00}) : Bytes{});
    }

    // ConnectionInfo fields 1 and 2 are not used.
    const Msg info = decoded({0x22, 0x07, 0x1a, 0x05, 0x08, 0x05, 0x12, 0x01, 'a'});
    ASSERT_TRUE(info.measurement_init_response().has_connection_info());
    EXPECT_EQ(encoded(info), (Bytes{0x22, 0x02, 0x1a, 0x00}));
}

TEST(MessagesTest, MalformedInputFailsToDecode) {
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"truncated varint", {0x08, 0x80}},
        {"truncated key", {0x80}},
        {"varint of eleven bytes", {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"key beyond 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10, 0x00}},
        {"length beyond the input", {0x12, 0x05, 0x08, 0x01}},
        {"huge length", {0x12, 0xff, 0xff, 0xff, 0xff, 0x0f}},
        {"length of 2^64 - 1", {0x5a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"truncated length", {0x12, 0x80}},
        {"truncated fixed32", {0x5d, 1, 2, 3}},
        {"truncated fixed64", {0x59, 1, 2, 3, 4, 5, 6, 7}},
        {"nested length beyond its message", {0x12, 0x02, 0x12, 0x05, 0x61}},
        {"nested truncated varint", {0x12, 0x01, 0x08}},
        {"message id length-delimited", {0x0a, 0x00}},
        {"message id fixed32", {0x0d, 0, 0, 0, 0}},
        {"alternative as varint", {0x10, 0x01}},
        {"status code length-delimited", {0x12, 0x02, 0x0a, 0x00}},
        {"description as varint", {0x12, 0x02, 0x10, 0x01}},
        {"connection info as varint", {0x22, 0x02, 0x18, 0x01}},
        {"port length-delimited", {0x22, 0x04, 0x1a, 0x02, 0x22, 0x00}},
        {"completed as fixed64", {0x4a, 0x09, 0x19, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"wire type 6", {0x0e, 0x00}},
        {"wire type 7", {0x0f}},
        {"field number 0", {0x00, 0x00}},
        {"field number 0 length-delimited", {0x02, 0x00}},
        {"stray end group", {0x0c}},
        {"stray end group of an unknown field", {0x5c}},
        {"unclosed group", {0x5b, 0x08, 0x01}},
        {"mismatched end group", {0x5b, 0x64}},
        {"known field as group", {0x73, 0x74}},
        {"invalid UTF-8 description", {0x12, 0x03, 0x12, 0x01, 0xff}},
        {"overlong UTF-8", {0x12, 0x04, 0x12, 0x02, 0xc0, 0x80}},
        {"UTF-8 surrogate", {0x12, 0x05, 0x12, 0x03, 0xed, 0xa0, 0x80}},
        {"UTF-8 beyond U+10FFFF", {0x12, 0x06, 0x12, 0x04, 0xf4, 0x90, 0x80, 0x80}},
        {"truncated UTF-8 sequence", {0x12, 0x04, 0x12, 0x02, 0xe2, 0x82}},
        {"invalid UTF-8 protocol version", {0x1a, 0x03, 0x0a, 0x01, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto msg = zeptproto::decode<Msg>(c.bytes);
        EXPECT_FALSE(msg.has_value());
    }
}

TEST(MessagesTest, ValidUtf8Decodes) {
    // "ä€😀" in UTF-8.
    const Bytes bytes = {0x12, 0x0b, 0x12, 0x09, 0xc3, 0xa4, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80};
    EXPECT_EQ(decoded(bytes).generic_response().description(), "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(MessagesTest, GroupNestingIsBounded) {
    auto nested = [](int depth) {
        Bytes bytes;
        for (int k = 0; k < depth; ++k) {
            bytes.push_back(0x5b);
        }
        for (int k = 0; k < depth; ++k) {
            bytes.push_back(0x5c);
        }
        return bytes;
    };
    EXPECT_TRUE(zeptproto::decode<Msg>(nested(50)).has_value());
    EXPECT_FALSE(zeptproto::decode<Msg>(nested(5000)).has_value());
}

TEST(MessagesTest, DecodeErrorNamesWhereItArose) {
    const auto msg = zeptproto::decode<Msg>(Bytes{0x22, 0x05, 0x1a, 0x03, 0x1a, 0x01, 0xff});
    ASSERT_FALSE(msg.has_value());
    using Frame = std::pair<std::string, std::string>;
    EXPECT_EQ(msg.error().stack, (std::vector<Frame>{{"ConnectionInfo", "remote_ip"},
                                                     {"MeasurementInitResponse", "connection_info"},
                                                     {"Msg", "submsg"}}));
    EXPECT_NE(msg.error().to_string().find("ConnectionInfo.remote_ip"), std::string::npos);
}

TEST(MessagesTest, EncodeWritesNothingWhenTheBufferCannotGrow) {
    Msg quit;
    quit.mutable_quit_request();
    Bytes buffer = {0xaa};
    const auto full = zeptproto::encode(quit, buffer, 2);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().required, 2u);
    EXPECT_EQ(full.error().remaining, 1u);
    EXPECT_EQ(buffer, (Bytes{0xaa}));

    ASSERT_TRUE(zeptproto::encode(quit, buffer, 3).has_value());
    EXPECT_EQ(buffer, (Bytes{0xaa, 0x72, 0x00}));
}

TEST(MessagesTest, ClearResetsEveryField) {
    Msg msg;
    msg.set_message_id(3);
    auto* init = msg.mutable_measurement_init_response();
    init->set_chunksize(4096);
    init->mutable_connection_info()->set_remote_ip("10.0.0.1");
    zeptproto::MeasurementInitResponse copy = *init;
    zeptproto::clear(copy);
    EXPECT_FALSE(copy.has_connection_info());
    EXPECT_EQ(zeptproto::encoded_len(copy), 0u);
    zeptproto::clear(msg);
    EXPECT_EQ(msg.submsg_case(), Msg::SUBMSG_NOT_SET);
    EXPECT_EQ(zeptproto::encoded_len(msg), 0u);
}

TEST(MessagesTest, StatusCodeConversions) {
    const struct {
        const char* name;
        int number;
        const char* diagnostic;
    } codes[] = {
        {"UNKNOWN_MESSAGE", 0, "UnknownMessage"}, {"OK", 1, "Ok"},
        {"ERROR", 2, "Error"},                    {"INVALID_TOKEN", 3, "InvalidToken"},
        {"NOT_IMPLEMENTED", 4, "NotImplemented"},
    };
    for (const auto& c : codes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zeptproto::status_code_from_str_name(c.name), static_cast<zeptproto::StatusCode>(c.number));
        EXPECT_EQ(zeptproto::status_code_try_from(c.number).value(), static_cast<zeptproto::StatusCode>(c.number));
        EXPECT_EQ(zeptproto::status_code_diagnostic_name(c.number), c.diagnostic);
        zeptproto::GenericResponse response;
        response.set_status_code(static_cast<zeptproto::StatusCode>(c.number));
        EXPECT_EQ(zeptproto::status_code(response), static_cast<zeptproto::StatusCode>(c.number));
    }
    for (const char* name : {"ok", "Ok", "", "OK ", "INVALID"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(zeptproto::status_code_from_str_name(name), std::nullopt);
    }
    for (const int number : {5, -1, 9, 2147483647}) {
        SCOPED_TRACE(number);
        EXPECT_FALSE(zeptproto::status_code_try_from(number).has_value());
        EXPECT_EQ(zeptproto::status_code_diagnostic_name(number), std::to_string(number));
    }
}

TEST(MessagesTest, DiagnosticText) {
    Msg quit;
    quit.mutable_quit_request();
    Msg ok;
    ok.mutable_generic_response()->set_status_code(zeptproto::OK);
    ok.mutable_generic_response()->set_description("fine \"so far\"");
    Msg init;
    init.mutable_measurement_init_response()->set_chunksize(4096);
    init.mutable_measurement_init_response()->mutable_connection_info()->set_remote_ip("1.2.3.4");
    init.mutable_measurement_init_response()->mutable_connection_info()->set_remote_port(5);
    Msg initNoInfo;
    initNoInfo.mutable_measurement_init_response();
    Msg progress;
    progress.mutable_uplink_test_progress_notification()->set_bytes(10);
    progress.mutable_uplink_test_progress_notification()->set_completed(true);

    const struct {
        const char* name;
        const Msg& msg;
        const char* text;
    } cases[] = {
        {"empty", Msg{}, "Msg { message_id: 0, submsg: None }"},
        {"quit", quit, "Msg { message_id: 0, submsg: Some(QuitRequest(QuitRequest)) }"},
        {"generic response",
         ok, "Msg { message_id: 0, submsg: Some(GenericResponse(GenericResponse { status_code: Ok, "
             "description: \"fine \\\"so far\\\"\" })) }"},
        {"init response",
         init, "Msg { message_id: 0, submsg: Some(MeasurementInitResponse(MeasurementInitResponse { chunksize: 4096, "
               "max_rtt_payload_bytes: 0, connection_info: Some(ConnectionInfo { remote_ip: \"1.2.3.4\", "
               "remote_port: 5, server_ip: \"\", server_port: 0 }) })) }"},
        {"init response without connection info",
         initNoInfo, "Msg { message_id: 0, submsg: Some(MeasurementInitResponse(MeasurementInitResponse { "
                     "chunksize: 0, max_rtt_payload_bytes: 0, connection_info: None })) }"},
        {"progress",
         progress, "Msg { message_id: 0, submsg: Some(UplinkTestProgressNotification(UplinkTestProgressNotification "
                   "{ duration_ns: 0, bytes: 10, completed: true })) }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zeptproto::to_debug_string(c.msg), c.text);
    }
}

TEST(MessagesTest, DiagnosticTextHidesTheHmac) {
    zeptproto::MeasurementInitRequest request;
    request.set_protocol_version("0.1.0");
    request.set_timestamp_s(1700000000);
    request.set_uuid(std::string("\x01\x02\xab", 3));
    request.set_hmac(std::string(32, '\x5a'));
    const std::string text = zeptproto::to_debug_string(request);
    EXPECT_EQ(text,
              "MeasurementInitRequest { protocol_version: \"0.1.0\", timestamp_s: 1700000000, uuid: 0x0102ab, "
              "hmac: <32 bytes> }");
    EXPECT_EQ(text.find("5a5a"), std::string::npos);
}

}  // namespace
