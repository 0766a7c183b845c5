#include "peers/DnsmasqPeer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "peers/PeerFiles.h"
#include "support/FreePort.h"

namespace tervane::testing {

namespace {

std::string quoted(const std::string& text) {
    std::string result = "\"";
    for (char c : peer_files::oneLine(text)) {
        if (c == '"' || c == '\\') {
            result += '\\';
        }
        result += c;
    }
    return result + "\"";
}

std::string userName() {
    if (const passwd* entry = ::getpwuid(::geteuid())) {
        return entry->pw_name;
    }
    return std::to_string(::geteuid());
}

std::string groupName() {
    if (const group* entry = ::getgrgid(::getegid())) {
        return entry->gr_name;
    }
    return std::to_string(::getegid());
}

std::vector<std::uint8_t> encodeQuery(std::uint16_t id, const std::string& name, std::uint16_t type) {
    std::vector<std::uint8_t> packet = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                        0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        const std::size_t length = dot - start;
        if (length == 0 || length > 63) {
            throw std::invalid_argument("not a DNS name: " + name);
        }
        packet.push_back(static_cast<std::uint8_t>(length));
        packet.insert(packet.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                      name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    packet.push_back(0);
    packet.push_back(static_cast<std::uint8_t>(type >> 8));
    packet.push_back(static_cast<std::uint8_t>(type));
    packet.push_back(0x00);
    packet.push_back(0x01);  // class IN
    return packet;
}

}  // namespace

DnsmasqPeer::DnsmasqPeer(Options options) : options_(std::move(options)), process_("dnsmasq", options_.program) {
    ToolPeerProcess::Start start;
    start.prepare = [this] {
        port_ = freeLoopbackPortForTcpAndUdp();
        writeFiles();
        return std::vector<std::string>{"--keep-in-foreground", "--conf-file=" + (directory() / "dnsmasq.conf").string()};
    };
    start.ready = [this] {
        return query(port_, "ready-check." + options_.domain, 1, std::chrono::milliseconds(100)).has_value();
    };
    start.logs = [this] { return log(); };
    process_.start(start);
}

DnsmasqPeer::~DnsmasqPeer() { stop(); }

void DnsmasqPeer::stop() { process_.stop(); }

std::string DnsmasqPeer::server() const { return address() + ":" + std::to_string(port_); }

std::string DnsmasqPeer::log() const { return directory().empty() ? std::string() : peer_files::read(directory() / "dnsmasq.log"); }

void DnsmasqPeer::writeFiles() const {
    std::string hosts;
    for (const auto& line : options_.hostsFileLines) {
        hosts += peer_files::oneLine(line) + "\n";
    }
    peer_files::write(directory() / "hosts", hosts);

    std::ostringstream conf;
    conf << "port=" << port_ << "\n"
         << "listen-address=127.0.0.1\n"
         << "bind-interfaces\n"
         << "no-resolv\n"
         << "no-hosts\n"
         << "no-poll\n"
         << "pid-file=\n"
         // Keep the user: the files are readable by their maker only.
         << "user=" << userName() << "\n"
         << "group=" << groupName() << "\n"
         << "log-queries\n"
         << "log-facility=" << (directory() / "dnsmasq.log").string() << "\n"
         << "local=/" << peer_files::oneLine(options_.domain) << "/\n"
         << "local-ttl=" << options_.localTtl << "\n"
         << "addn-hosts=" << (directory() / "hosts").string() << "\n";
    for (const auto& host : options_.hosts) {
        for (const auto& address : host.addresses) {
            conf << "host-record=" << peer_files::oneLine(host.name) << "," << peer_files::oneLine(address);
            if (host.ttl) {
                conf << "," << *host.ttl;
            }
            conf << "\n";
        }
    }
    for (const auto& cname : options_.cnames) {
        conf << "cname=" << peer_files::oneLine(cname.alias) << "," << peer_files::oneLine(cname.target) << "\n";
    }
    for (const auto& mx : options_.mx) {
        conf << "mx-host=" << peer_files::oneLine(mx.name) << "," << peer_files::oneLine(mx.target) << "," << mx.preference << "\n";
    }
    for (const auto& txt : options_.txt) {
        conf << "txt-record=" << peer_files::oneLine(txt.name);
        for (const auto& text : txt.texts) {
            conf << "," << quoted(text);
        }
        conf << "\n";
    }
    for (const auto& srv : options_.srv) {
        conf << "srv-host=" << peer_files::oneLine(srv.name) << "," << peer_files::oneLine(srv.target) << "," << srv.port << ","
             << srv.priority << "," << srv.weight << "\n";
    }
    peer_files::write(directory() / "dnsmasq.conf", conf.str());
}

std::optional<std::string> DnsmasqPeer::unavailableReason(const std::filesystem::path& program) {
    return ToolPeerProcess::unavailableReason("dnsmasq", program);
}

std::optional<DnsmasqPeer::QueryAnswer> DnsmasqPeer::query(std::uint16_t port, const std::string& name,
                                                            std::uint16_t type, std::chrono::milliseconds timeout) {
    static thread_local std::mt19937 random{std::random_device{}()};
    const auto id = static_cast<std::uint16_t>(random());
    const auto packet = encodeQuery(id, name, type);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket() failed");
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::optional<QueryAnswer> result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
        ::send(fd, packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size())) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!result) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd waiting{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            std::uint8_t answer[4096];
            const ssize_t n = ::recv(fd, answer, sizeof(answer), 0);
            if (n < 0) {
                break;  // refused: nobody listens there (yet)
            }
            if (n >= 12 && answer[0] == packet[0] && answer[1] == packet[1] && (answer[2] & 0x80) != 0) {
                result = QueryAnswer{answer[3] & 0x0f, (answer[6] << 8) | answer[7]};
            }
        }
    }
    ::close(fd);
    return result;
}

SilentUdpServer::SilentUdpServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) {
        throw std::runtime_error("socket() failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot bind a silent UDP port");
    }
    port_ = ntohs(address.sin_port);
}

SilentUdpServer::~SilentUdpServer() { ::close(fd_); }

}  // namespace tervane::testing
