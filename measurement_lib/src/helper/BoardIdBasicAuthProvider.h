#pragma once

#include <memory>
#include <string>

namespace Poco::Net {
class HTTPBasicCredentials;
}  // namespace Poco::Net

namespace tervane::measurement_library {

class BasicAuthProvider {
public:
    BasicAuthProvider() = default;
    BasicAuthProvider(const BasicAuthProvider&) = delete;
    BasicAuthProvider& operator=(const BasicAuthProvider&) = delete;
    virtual ~BasicAuthProvider();

    // New credentials, owned by the caller.
    virtual std::unique_ptr<Poco::Net::HTTPBasicCredentials> getCredentials() const = 0;
};

// HTTP Basic credentials the controller derives on its side from the board
// identifier: the identifier as user name, the lower-case hexadecimal SHA-512
// of it as password. Since every request also carries the board identifier,
// the password is no secret from anyone who sees a request body; it is still
// never logged, and it is sent only when a run asks for basic authentication.
// Derived anew on each call (the board identifier takes one shell command);
// nothing is kept.
class BoardIdBasicAuthProvider : public BasicAuthProvider {
public:
    std::unique_ptr<Poco::Net::HTTPBasicCredentials> getCredentials() const override;

    // The credentials for a given board identifier, hashed as it comes.
    static std::unique_ptr<Poco::Net::HTTPBasicCredentials> credentialsForBoardId(const std::string& boardId);
};

}  // namespace tervane::measurement_library
