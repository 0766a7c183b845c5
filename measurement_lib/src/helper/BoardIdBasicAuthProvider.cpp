#include "helper/BoardIdBasicAuthProvider.h"

#include <Poco/DigestEngine.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/SHA2Engine.h>

#include "helper/ProbeHelper.h"

namespace tervane::measurement_library {

BasicAuthProvider::~BasicAuthProvider() = default;

std::unique_ptr<Poco::Net::HTTPBasicCredentials> BoardIdBasicAuthProvider::getCredentials() const {
    return credentialsForBoardId(ProbeHelper::getBoardId());
}

std::unique_ptr<Poco::Net::HTTPBasicCredentials> BoardIdBasicAuthProvider::credentialsForBoardId(
    const std::string& boardId) {
    Poco::SHA2Engine sha512(Poco::SHA2Engine::SHA_512);
    sha512.update(boardId);
    // DigestEngine::digestToHex writes lower-case hexadecimal.
    return std::make_unique<Poco::Net::HTTPBasicCredentials>(boardId,
                                                             Poco::DigestEngine::digestToHex(sha512.digest()));
}

}  // namespace tervane::measurement_library
