#include "peers/PeerProgram.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "platform_command_line/InputFile.h"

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
        .flag("print", [this] { print_ = true; })
        .flag("background", [this] { background_ = true; });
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
    if (background_) {
        goToBackground();
    }
}

void PeerProgram::goToBackground() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        std::exit(startFailed(std::string("--background: no pipe: ") + std::strerror(errno)));
    }
    std::cout.flush();
    const pid_t server = ::fork();
    if (server < 0) {
        std::exit(startFailed(std::string("--background: cannot fork: ") + std::strerror(errno)));
    }
    if (server == 0) {
        ::close(ends[0]);
        readyPipe_ = ends[1];
        // The terminal's input stays the shell's; whatever else the caller handed down (a pipe
        // another program waits on to end) is not the server's to hold. Nothing of the server
        // is open yet.
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing >= 0) {
            ::dup2(nothing, STDIN_FILENO);
            ::close(nothing);
        }
        ::close_range(3, static_cast<unsigned>(readyPipe_) - 1, 0);
        ::close_range(static_cast<unsigned>(readyPipe_) + 1, ~0U, 0);
        return;
    }
    ::close(ends[1]);
    char ready = 0;
    ssize_t got = 0;
    do {
        got = ::read(ends[0], &ready, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1) {
        std::cout << name_ << ": serving in the background as process " << server << " (kill " << server
                  << " stops it)" << std::endl;
        std::_Exit(0);
    }
    // The server ended before it listened, and said why.
    int status = 0;
    while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
    }
    std::_Exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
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

const std::string& PeerProgram::inputFile(const std::string& option, const std::string& path) const {
    if (const auto why = command_line::unusableInputFile(path)) {
        fail(option + ": " + *why);
    }
    return path;
}

std::string PeerProgram::keyFromFile(const std::string& option, const std::string& path) const {
    std::ifstream in(inputFile(option, path));
    std::string key;
    if (!in || !std::getline(in, key) || key.empty()) {
        fail(option + ": no key on the first line of " + path);
    }
    return key;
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

void PeerProgram::listening() {
    if (readyPipe_ >= 0) {
        std::cout.flush();
        std::cerr.flush();
        const char ready = 1;
        (void)!::write(readyPipe_, &ready, 1);
        ::close(readyPipe_);
        readyPipe_ = -1;
        // The caller's terminal and pipes are let go, so that `pid=$(peer --background)` returns
        // once the starting process has ended; output to a file (`> peer.log`) goes on there.
        const int nothing = ::open("/dev/null", O_WRONLY);
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            struct stat kind{};
            if (nothing >= 0 && (::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode))) {
                ::dup2(nothing, fd);
            }
        }
        if (nothing >= 0) ::close(nothing);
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
