// The masking of secrets in logged bodies.

#include <gtest/gtest.h>

#include <string>

#include "helper/LogMasking.h"
#include "helper/ServerAddress.h"

using tervane::measurement_library::LogMasking;

TEST(LogMaskingTest, NamesThatHoldSecrets) {
    struct Case {
        const char* name;
        bool secret;
    };
    const Case cases[] = {
        {"token", true},         {"access_token", true},   {"refreshToken", true}, {"PASSWORD", true},
        {"smtp_password", true}, {"client_secret", true},  {"api_key", true},      {"apiKey", true},
        {"credentials", true},   {"Credential_Id", true},  {"name", false},        {"agent_uuid", false},
        {"passwd", true},        {"", false},              {"tok", false},         {"secre", false},
        {"db_passwd", true},     {"Bearer", true},         {"authorization", true}, {"auth", true},
        {"x-auth-user", true},   {"jwt", true},            {"id_JWT", true},       {"agent_id", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogMasking::isSecretKey(c.name), c.secret);
    }
}

TEST(LogMaskingTest, MasksTheValuesOfSecretMembersOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"string value", R"({"token":"abc","name":"n"})", R"({"token":"***","name":"n"})"},
        {"white space kept", "{ \"password\" :\t \"pw\" , \"a\": 1 }", "{ \"password\" :\t \"***\" , \"a\": 1 }"},
        {"number and literals", R"({"api_key":12345,"secret":true,"credential":null})",
         R"({"api_key":"***","secret":"***","credential":"***"})"},
        {"whole object and array", R"({"credentials":{"user":"u","token":"t"},"keys":["a","b"],"x":2})",
         R"({"credentials":"***","keys":"***","x":2})"},
        {"nested members", R"({"data":{"settings":{"smtp_password":"pw"},"list":[{"token":"t1"},{"token":"t2"}]}})",
         R"({"data":{"settings":{"smtp_password":"***"},"list":[{"token":"***"},{"token":"***"}]}})"},
        {"escaped quotes inside values", R"({"token":"a\"b\\","note":"say \"token\": here"})",
         R"({"token":"***","note":"say \"token\": here"})"},
        {"escaped name", R"({"\u0074oken":"abc"})", R"({"\u0074oken":"***"})"},
        {"strings that are values are no names", R"(["token","password"])", R"(["token","password"])"},
        {"secret-looking value of a plain member", R"({"kind":"token"})", R"({"kind":"token"})"},
        {"brackets inside a masked string", R"({"secret":"}]{[","after":1})", R"({"secret":"***","after":1})"},
        {"cut-off text", R"({"data":{"token":"abc)", R"({"data":{"token":"***")"},
        {"cut-off object value", R"({"credentials":{"user":"u")", R"({"credentials":"***")"},
        {"name at the very end", R"({"token")", R"({"token")"},
        {"colon at the very end", R"({"token":)", R"({"token":)"},
        {"not JSON", "<html><body>password</body></html>", "<html><body>password</body></html>"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogMasking::maskSecrets(c.text), c.expected);
    }
}

// The LMAP documents carry their settings as option pairs: the "value" of a
// pair whose "name" names a secret is a secret, wherever the two stand.
TEST(LogMaskingTest, MasksTheValueOfAnOptionPairThatNamesASecret) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"name first", R"({"name":"auth_token","value":"t1"})", R"({"name":"auth_token","value":"***"})"},
        {"value first", R"({"value":"t1","name":"auth_token"})", R"({"value":"***","name":"auth_token"})"},
        {"white space kept", "{ \"name\" : \"api_key\",\n  \"value\" : \"k\" }",
         "{ \"name\" : \"api_key\",\n  \"value\" : \"***\" }"},
        {"other members of the pair kept", R"({"name":"control_token","value":"t","measurement-parameters":null})",
         R"({"name":"control_token","value":"***","measurement-parameters":null})"},
        {"a plain option stays", R"({"name":"server_addr","value":"127.0.0.1"})",
         R"({"name":"server_addr","value":"127.0.0.1"})"},
        {"each pair on its own", R"([{"name":"auth_token","value":"t"},{"name":"server_port","value":"443"}])",
         R"([{"name":"auth_token","value":"***"},{"name":"server_port","value":"443"}])"},
        {"nested pair, outer plain", R"({"name":"task","value":1,"option":[{"value":"t","name":"password"}]})",
         R"({"name":"task","value":1,"option":[{"value":"***","name":"password"}]})"},
        {"value that is an object", R"({"name":"credentials","value":{"user":"u","pw":"x"}})",
         R"({"name":"credentials","value":"***"})"},
        {"escaped name", R"({"name":"auth\u005ftoken","value":"t"})", R"({"name":"auth\u005ftoken","value":"***"})"},
        {"cut off after the value", R"({"name":"auth_token","value":"tok-cut)", R"({"name":"auth_token","value":"***")"},
        {"cut off before the name", R"([{"value":"tok","name":"auth_token")", R"([{"value":"***","name":"auth_token")"},
        {"inside other text", R"(with body: {"option":[{"name":"auth_token","value":"t"}]} end)",
         R"(with body: {"option":[{"name":"auth_token","value":"***"}]} end)"},
        {"name that is no string", R"({"name":["auth_token"],"value":"v"})", R"({"name":["auth_token"],"value":"v"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogMasking::maskSecrets(c.text), c.expected);
    }
}

// Broken text (as the fuzzer found it): what one pass leaves, a second pass
// leaves too, so no pass reads the text differently from how it was masked.
TEST(LogMaskingTest, MaskingBrokenTextAgainChangesNothing) {
    const std::string cases[] = {
        R"({"name":"auth_token","value":x{"na","value":x":})",
        R"({"name":"token","value":ken","value":x"s y")",
        R"({"token": abc"def", "x": {"password": "p"}})",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        const std::string once = LogMasking::maskSecrets(text);
        EXPECT_EQ(LogMasking::maskSecrets(once), once);
        EXPECT_NE(once, text);
    }
}

TEST(LogMaskingTest, AddressesLoseTheirUserInfoAndSecretQueryValues) {
    struct Case {
        const char* address;
        const char* shown;
    };
    const Case cases[] = {
        {"http://u:PASSWORD@host:8080/api/v1/", "http://***@host:8080/api/v1/"},
        {"https://user@host/", "https://***@host/"},
        {"http://a@b:pw@host", "http://***@host"},
        {"http://host/path?access_token=abc&page=2", "http://host/path?access_token=***&page=2"},
        {"http://host/?a=1&Auth=x&jwt=y&k#frag?token=z", "http://host/?a=1&Auth=***&jwt=***&k#frag?token=z"},
        {"http://host/a@b/c", "http://host/a@b/c"},
        {"http://127.0.0.1:1/collector\r\nX-Injected: 1", "http://127.0.0.1:1/collector\\x0d\\x0aX-Injected: 1"},
        {"no address at all", "no address at all"},
        {"", ""},
        {"http://host?", "http://host?"},
        {"http://host/?=secret&token=", "http://host/?=secret&token=***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(LogMasking::maskAddress(c.address), c.shown);
        EXPECT_EQ(LogMasking::maskAddress(c.shown), c.shown);
    }
}

TEST(ServerAddressTest, OnlyHttpUrlsWithAHostAndNoControlCharactersAreTaken) {
    using tervane::measurement_library::ServerAddress;
    struct Case {
        std::string address;
        bool taken;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/collector", true},
        {"HTTPS://localhost/api/v1/", true},
        {"http://u:p@[::1]:80/", true},
        {"http://127.0.0.1/collector\r\nAuthorization: Basic eA==", false},
        {"http://127.0.0.1/collector\nX: y", false},
        {"http://127.0.0.1/a b", false},
        {"http://127.0.0.1/\x7f", false},
        {std::string("http://127.0.0.1/\0x", 18), false},
        {"http://127.0.0.1/\t", false},
        {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"http:///path", false},
        {"http://[::1/", false},
        {"127.0.0.1:8080", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tervane::measurement_library::LogMasking::maskAddress(c.address));
        const auto refusal = ServerAddress::refusal(c.address);
        EXPECT_EQ(!refusal.has_value(), c.taken) << refusal.value_or("");
    }
    // A port the address cannot have is named, wherever the authority ends.
    struct Refused {
        std::string address;
        std::string reason;
    };
    const Refused refused[] = {
        {"http://127.0.0.1:70000", "the address's port 70000 is not a number from 1 to 65535"},
        {"http://u:p@host:0/x", "the address's port 0 is not a number from 1 to 65535"},
        {"https://[::1]:65536?q", "the address's port 65536 is not a number from 1 to 65535"},
        {"http://host:8o#f", "the address's port 8o is not a number from 1 to 65535"},
        {"http://host:99999999999999999999/", "the address's port 99999999999999999999 is not a number from 1 to 65535"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(ServerAddress::refusal(c.address).value_or("(taken)"), c.reason);
    }
    EXPECT_FALSE(ServerAddress::refusal("http://host:65535/"));
}
