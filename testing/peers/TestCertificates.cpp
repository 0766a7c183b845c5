#include "peers/TestCertificates.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tervane::testing {

namespace {

// Short lifetimes: the files never outlive a test run or a demo by much.
constexpr const char* validDays = "2";

void runOpenssl(const std::vector<std::string>& args) {
    Poco::Pipe output;
    // Both streams into one pipe, read to its end before waiting, so a chatty
    // tool cannot block on a full pipe.
    Poco::ProcessHandle handle = Poco::Process::launch("openssl", args, nullptr, &output, &output);
    Poco::PipeInputStream stream(output);
    std::string text;
    Poco::StreamCopier::copyToString(stream, text);
    const int rc = handle.wait();
    if (rc != 0) {
        std::string command = "openssl";
        for (const auto& arg : args) {
            command += " " + arg;
        }
        throw std::runtime_error("certificate step failed (exit " + std::to_string(rc) + "): " + command + "\n" +
                                 text);
    }
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::filesystem::path makeTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vyl-certs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory for the test certificates");
    }
    return pattern;
}

}  // namespace

TestCertificates::TestCertificates() : directory_(makeTemporaryDirectory()), removeOnDestruction_(true) {
    try {
        makeAll();
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

TestCertificates::TestCertificates(const std::filesystem::path& directory, KeepFiles) : directory_(directory) {
    if (std::filesystem::exists(directory_)) {
        throw std::runtime_error(directory_.string() + " exists already; name a new directory");
    }
    std::filesystem::create_directories(directory_);
    makeAll();
}

TestCertificates::~TestCertificates() {
    if (removeOnDestruction_) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::string TestCertificates::file(const std::string& name) const { return (directory_ / name).string(); }

std::string TestCertificates::caFile() const { return file("ca.pem"); }
std::string TestCertificates::unrelatedCaFile() const { return file("unrelated-ca.pem"); }
TlsIdentity TestCertificates::server() const { return {file("server.pem"), file("server.key")}; }
TlsIdentity TestCertificates::wrongHost() const { return {file("wrong-host.pem"), file("wrong-host.key")}; }
TlsIdentity TestCertificates::unknownCa() const { return {file("unknown-ca-server.pem"), file("unknown-ca-server.key")}; }

void TestCertificates::makeAll() {
    // P-256 keys: made at once, unlike RSA keys, and accepted by every TLS version.
    const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc"};

    auto makeCa = [&](const std::string& stem, const std::string& commonName) {
        std::vector<std::string> args = {"req", "-x509", "-new"};
        args.insert(args.end(), newKey.begin(), newKey.end());
        args.insert(args.end(), {"-keyout", file(stem + ".key"), "-out", file(stem + ".pem"), "-days", validDays,
                                 "-subj", "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign", "-addext", "subjectKeyIdentifier=hash"});
        runOpenssl(args);
    };

    auto makeLeaf = [&](const std::string& stem, const std::string& caStem, const std::string& commonName,
                        const std::string& altNames, const std::string& serial) {
        writeText(file(stem + ".ext"),
                  "basicConstraints=critical,CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectKeyIdentifier=hash\n"
                  "authorityKeyIdentifier=keyid,issuer\n"
                  "subjectAltName=" +
                      altNames + "\n");
        std::vector<std::string> request = {"req", "-new"};
        request.insert(request.end(), newKey.begin(), newKey.end());
        request.insert(request.end(),
                       {"-keyout", file(stem + ".key"), "-out", file(stem + ".csr"), "-subj", "/CN=" + commonName});
        runOpenssl(request);
        runOpenssl({"x509", "-req", "-in", file(stem + ".csr"), "-CA", file(caStem + ".pem"), "-CAkey",
                    file(caStem + ".key"), "-set_serial", serial, "-days", validDays, "-out", file(stem + ".pem"),
                    "-extfile", file(stem + ".ext")});
    };

    makeCa("ca", "Vyl Test CA");
    makeCa("unrelated-ca", "Vyl Unrelated CA");
    makeLeaf("server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", "1001");
    makeLeaf("wrong-host", "ca", wrongHostName, std::string("DNS:") + wrongHostName, "1002");
    makeLeaf("unknown-ca-server", "unrelated-ca", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", "2001");
}

}  // namespace tervane::testing
