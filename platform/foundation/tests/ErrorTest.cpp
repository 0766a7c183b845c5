#include <gtest/gtest.h>

#include "platform_foundation/Error.h"

namespace tervane::platform::foundation {
namespace {

TEST(ErrorTest, PosixErrorCarriesItsMessageAsLocalizedDescription) {
    const Error error = Error::withDescription(NSPOSIXErrorDomain, -1, String::stringWithUTF8String("speed \"test\" failed"));
    EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.localizedDescription(), "speed \"test\" failed");
    EXPECT_EQ(*error.userInfo().find("NSLocalizedDescription"), Value("speed \"test\" failed"));
    EXPECT_EQ(error.description(),
              "Error Domain=NSPOSIXErrorDomain Code=-1 \"speed \"test\" failed\" "
              "UserInfo={NSLocalizedDescription=speed \"test\" failed}");
}

TEST(ErrorTest, WithoutADescriptionTheDefaultTextsStandIn) {
    struct Case {
        const char* name;
        Error error;
        const char* description;
    };
    const Case cases[] = {
        {"nil message", Error::withDescription(NSPOSIXErrorDomain, -1, String()),
         "The operation couldn't be completed. (NSPOSIXErrorDomain error -1.)"},
        {"POSIX code", Error(std::string(NSPOSIXErrorDomain), 2), "No such file or directory"},
        {"other domain", Error("Other", 7), "The operation couldn't be completed. (Other error 7.)"},
        {"description not a string", Error("Other", 1, Map{{std::string(NSLocalizedDescriptionKey), 5}}),
         "The operation couldn't be completed. (Other error 1.)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.localizedDescription(), c.description);
    }
    EXPECT_TRUE(Error::withDescription(NSPOSIXErrorDomain, -1, String()).userInfo().empty());
}

}  // namespace
}  // namespace tervane::platform::foundation
