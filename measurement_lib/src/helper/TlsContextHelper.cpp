#include "helper/TlsContextHelper.h"

#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

namespace tervane::measurement_library {

Poco::Net::Context::Ptr TlsContextHelper::createClientContext() {
    Poco::Net::Context::Params params;
    params.loadDefaultCAs = true;
    // VERIFY_STRICT, not RELAXED: under RELAXED Poco 1.11 skips the host name
    // check whenever the host is "localhost" or a loopback address.
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = verificationDepth;
    params.cipherList = cipherList;
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    // The host name check runs after the handshake, in Poco, and only with
    // extended verification on; it is on by default, and must stay so.
    context->enableExtendedCertificateVerification(true);
    return context;
}

void TlsContextHelper::installAsClientDefault(const Poco::Net::Context::Ptr& context) {
    Poco::Net::SSLManager::instance().initializeClient(
        Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr(),
        Poco::Net::SSLManager::InvalidCertificateHandlerPtr(new Poco::Net::RejectCertificateHandler(false)), context);
}

}  // namespace tervane::measurement_library
