#include "peers/NginxPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "peers/PeerFiles.h"
#include "support/FreePort.h"

namespace tervane::testing {

namespace {

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// A file path the test names stays below the document root.
std::filesystem::path below(const std::filesystem::path& root, const std::string& relative) {
    const std::filesystem::path path(relative);
    if (relative.empty() || path.is_absolute()) {
        throw std::invalid_argument("not a path below the document root: '" + relative + "'");
    }
    for (const auto& part : path) {
        if (part == "..") {
            throw std::invalid_argument("not a path below the document root: '" + relative + "'");
        }
    }
    return root / path;
}

}  // namespace

std::map<std::string, std::string> NginxPeer::standardFiles() {
    std::string counting(1000, '\0');
    for (std::size_t i = 0; i < counting.size(); ++i) {
        counting[i] = static_cast<char>(i % 256);
    }
    return {{"file.bin", counting}, {"empty", ""}, {"hello.txt", "hello\n"}, {"slow/file.bin", std::string(8192, 's')}};
}

NginxPeer::NginxPeer() : NginxPeer(Options{}) {}

NginxPeer::NginxPeer(Options options) : options_(std::move(options)), process_("nginx", options_.program) {
    std::filesystem::create_directories(directory() / "www");
    std::filesystem::create_directories(directory() / "scratch");
    for (const auto& [path, content] : options_.files) {
        const auto file = below(directory() / "www", path);
        std::filesystem::create_directories(file.parent_path());
        peer_files::write(file, content);
    }
    ToolPeerProcess::Start start;
    start.prepare = [this] {
        port_ = freeLoopbackPortBelowEphemeralRange();
        tlsPort_ = options_.tls ? freeLoopbackPortBelowEphemeralRange() : 0;
        writeFiles();
        // -e: the log of the start-up itself, before the configuration is read.
        return std::vector<std::string>{"-p", directory().string(), "-c", (directory() / "nginx.conf").string(),
                                        "-e", (directory() / "error.log").string()};
    };
    start.ready = [this] { return accepts(port_) && (tlsPort_ == 0 || accepts(tlsPort_)); };
    start.logs = [this] { return errorLog(); };
    process_.start(start);
}

NginxPeer::~NginxPeer() { stop(); }

void NginxPeer::stop() { process_.stop(); }

std::string NginxPeer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string NginxPeer::tlsUrl(const std::string& path) const {
    return "https://localhost:" + std::to_string(tlsPort_) + "/" + path;
}

std::vector<std::string> NginxPeer::accessLog() const {
    std::vector<std::string> lines;
    if (directory().empty()) {
        return lines;
    }
    std::istringstream in(peer_files::read(directory() / "access.log"));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string NginxPeer::errorLog() const {
    return directory().empty() ? std::string() : peer_files::read(directory() / "error.log");
}

void NginxPeer::writeFiles() const {
    const std::string dir = peer_files::oneLine(directory().string());
    std::ostringstream conf;
    conf << "daemon off;\n"
         << "master_process off;\n"
         << "worker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  access_log " << dir << "/access.log;\n"
         << "  client_body_temp_path " << dir << "/scratch/body;\n"
         << "  proxy_temp_path " << dir << "/scratch/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/scratch/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/scratch/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scratch/scgi;\n"
         << "  types { text/plain txt; text/html html; application/octet-stream bin; }\n"
         << "  default_type application/octet-stream;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n";
    if (options_.tls) {
        conf << "    listen 127.0.0.1:" << tlsPort_ << " ssl;\n"
             << "    ssl_certificate " << peer_files::oneLine(options_.tls->certificateFile) << ";\n"
             << "    ssl_certificate_key " << peer_files::oneLine(options_.tls->privateKeyFile) << ";\n";
    }
    conf << "    server_name localhost;\n"
         << "    root " << dir << "/www;\n"
         << "    location /slow/ { limit_rate " << options_.slowBytesPerSecond << "; }\n"
         << "    location = /status/500 { return 500 \"failure\\n\"; }\n"
         << "  }\n"
         << "}\n";
    peer_files::write(directory() / "nginx.conf", conf.str());
}

std::optional<std::string> NginxPeer::unavailableReason(const std::filesystem::path& program) {
    return ToolPeerProcess::unavailableReason("nginx", program);
}

}  // namespace tervane::testing
