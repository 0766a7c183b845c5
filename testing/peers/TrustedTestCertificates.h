#pragma once

// Test support: one set of test certificates for a whole test binary, with
// the test CA as the process's platform trust store (SSL_CERT_FILE), set
// before any test runs and so before any TLS client context reads the store.
// Clients then trust the test CA through their ordinary configuration, with
// full verification. Register it once per binary:
//
//   const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "peers/TestCertificates.h"

namespace tervane::testing {

class TrustedTestCertificates : public ::testing::Environment {
public:
    void SetUp() override {
        certificates_ = std::make_unique<TestCertificates>();
        if (const char* previous = std::getenv("SSL_CERT_FILE")) {
            previous_ = previous;
        }
        ::setenv("SSL_CERT_FILE", certificates_->caFile().c_str(), 1);
        instance_ = this;
    }

    void TearDown() override {
        instance_ = nullptr;
        if (previous_) {
            ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        certificates_.reset();
    }

    static const TestCertificates& certificates() {
        if (instance_ == nullptr || !instance_->certificates_) {
            throw std::logic_error("TrustedTestCertificates is not registered as a test environment");
        }
        return *instance_->certificates_;
    }

private:
    std::unique_ptr<TestCertificates> certificates_;
    std::optional<std::string> previous_;
    static inline TrustedTestCertificates* instance_ = nullptr;
};

}  // namespace tervane::testing
