#include "peers/PeerProgram.h"

#include <pthread.h>
#include <signal.h>

#include <iostream>

namespace tervane::testing {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

PeerProgram::PeerProgram(std::string name, std::string usage) : name_(name), options_(std::move(name), std::move(usage)) {
    options_.value("listen", [this](const std::string& v) { listen_ = v; })
        .value("port", [this](const std::string& v) { port_ = port("--port", v); })
        .value("port-file", [this](const std::string& v) { portFile_ = v; })
        .flag("tls", [this] { tls_ = true; })
        .value("cert", [this](const std::string& v) { certFile_ = v; })
        .value("key", [this](const std::string& v) { keyFile_ = v; })
        .value("generate-tls", [this](const std::string& v) { generateTlsDir_ = v; })
        .value("record", [this](const std::string& v) { recordFile_ = v; })
        .flag("print", [this] { print_ = true; });
}

PeerProgram::~PeerProgram() = default;

void PeerProgram::parse(int argc, char** argv) {
    options_.parse(argc, argv);
    if (tls_ && (!certFile_ || !keyFile_)) {
        fail("--tls needs --cert FILE and --key FILE");
    }
    if (!tls_ && (certFile_ || keyFile_)) {
        fail("--cert and --key belong to --tls");
    }
    if (tls_ && generateTlsDir_) {
        fail("--tls and --generate-tls exclude each other");
    }
}

unsigned long PeerProgram::number(const std::string& option, const std::string& text, unsigned long max) const {
    try {
        std::size_t used = 0;
        if (text.empty() || text.front() == '-' || text.front() == '+') {
            throw std::invalid_argument(text);
        }
        const unsigned long value = std::stoul(text, &used);
        if (used != text.size() || value > max) {
            throw std::out_of_range(text);
        }
        return value;
    } catch (const std::exception&) {
        fail(option + ": not a number up to " + std::to_string(max) + ": " + text);
    }
}

std::uint16_t PeerProgram::port(const std::string& option, const std::string& text) const {
    return static_cast<std::uint16_t>(number(option, text, 65535));
}

void PeerProgram::blockStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signalsBlocked_ = true;
}

std::optional<TlsIdentity> PeerProgram::tls() {
    try {
        if (generateTlsDir_) {
            if (!certificates_) {
                certificates_ = std::make_unique<TestCertificates>(*generateTlsDir_, TestCertificates::KeepFiles{});
            }
            return certificates_->server();
        }
    } catch (const std::exception& error) {
        std::exit(startFailed(error.what()));
    }
    if (tls_) {
        return TlsIdentity{*certFile_, *keyFile_};
    }
    return std::nullopt;
}

std::ofstream& PeerProgram::record() {
    if (recordFile_ && !record_.is_open()) {
        record_.open(*recordFile_, std::ios::app);
        if (!record_) {
            std::exit(startFailed("cannot write " + *recordFile_));
        }
    }
    return record_;
}

void PeerProgram::writePortFile(const std::string& line) const {
    if (portFile_) {
        std::ofstream out(*portFile_, std::ios::trunc);
        out << line << '\n';
    }
}

void PeerProgram::waitForStop() {
    if (!signalsBlocked_) {
        blockStopSignals();
    }
    const sigset_t set = stopSignals();
    int received = 0;
    sigwait(&set, &received);
}

int PeerProgram::startFailed(const std::string& what) const {
    std::cerr << name_ << ": " << what << "\n";
    return 1;
}

}  // namespace tervane::testing
