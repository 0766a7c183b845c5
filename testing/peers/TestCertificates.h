#pragma once

// Certificates for the loopback peers, made when a test (or the standalone
// peer) starts, never checked in: a test CA, a server certificate for
// "localhost" and 127.0.0.1 signed by it, a certificate for a wrong host name
// signed by the same CA, and a server certificate for the right names from a
// second, unrelated CA.
//
// The files are made with the `openssl` command-line tool, started directly
// with fixed argument vectors (no shell). Making them takes a few hundred
// milliseconds; a test binary makes one set and shares it.

#include <filesystem>
#include <string>

namespace tervane::testing {

// The two files a TLS server needs.
struct TlsIdentity {
    std::string certificateFile;  // PEM
    std::string privateKeyFile;   // PEM, not encrypted
};

class TestCertificates {
public:
    // Makes a temporary directory, writes every file into it and removes the
    // directory again on destruction. Throws std::runtime_error with the
    // tool's output when a step fails.
    TestCertificates();

    // Writes into `directory`, which must not exist yet; it is created and
    // left in place (for a demo whose clients trust the CA file later on).
    struct KeepFiles {};
    TestCertificates(const std::filesystem::path& directory, KeepFiles);

    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // The test CA: the file a client trusts (for example through SSL_CERT_FILE).
    std::string caFile() const;
    // The unrelated CA, which no client is told to trust.
    std::string unrelatedCaFile() const;

    // subjectAltName DNS:localhost, IP:127.0.0.1, IP:::1, issued by the test CA.
    TlsIdentity server() const;
    // subjectAltName DNS:wrong-host.invalid only, issued by the test CA.
    TlsIdentity wrongHost() const;
    // The names of server(), issued by the unrelated CA.
    TlsIdentity unknownCa() const;

    const std::filesystem::path& directory() const { return directory_; }

    // The host name that wrongHost() is made for.
    static constexpr const char* wrongHostName = "wrong-host.invalid";

private:
    void makeAll();
    std::string file(const std::string& name) const;

    std::filesystem::path directory_;
    bool removeOnDestruction_ = false;
};

}  // namespace tervane::testing
