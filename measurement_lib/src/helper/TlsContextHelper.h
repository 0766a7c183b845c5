#pragma once

// The client TLS context of the HTTP clients (the request service and the
// controller client): the platform's trust store, the certificate chain and
// the server's host name verified, a certificate that fails refused.

#include <Poco/Net/Context.h>

namespace tervane::measurement_library {

class TlsContextHelper {
public:
    static constexpr const char* cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
    // Longest certificate chain accepted.
    static constexpr int verificationDepth = 9;

    // A new client context over the platform's default trust store, which
    // OpenSSL takes from SSL_CERT_FILE and SSL_CERT_DIR when they are set.
    // The trust store is read here, once: a later change of those variables
    // does not reach an existing context.
    static Poco::Net::Context::Ptr createClientContext();

    // Makes `context`, with a handler that rejects every certificate failing
    // verification, the process-wide client default of Poco's TLS layer.
    static void installAsClientDefault(const Poco::Net::Context::Ptr& context);
};

}  // namespace tervane::measurement_library
