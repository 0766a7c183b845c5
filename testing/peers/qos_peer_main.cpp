// qos-peer: the loopback QoS test server of the tests, run on its own for a
// demo, for `vyl-measure`, or for poking at it by hand.

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/QosPeer.h"
#include "peers/TestCertificates.h"

using tervane::testing::QosPeer;
using tervane::testing::TestCertificates;
using tervane::testing::TlsIdentity;
namespace qp = tervane::testing::qos_peer;

namespace {

constexpr const char* usage = R"(usage: qos-peer [options]

Serves the QoS control protocol on a loopback address until SIGINT or SIGTERM:
two greeting lines, the token line ("OK" or "ERR"), "ACCEPT REQUESTS", then
"REQUEST CONN TIMEOUT <ms>" and requests tagged " +ID<id>", answered in any order:
  TCPTEST OUT <port>          listen on <port>, echo one line          -> OK
  NTPTEST <port>              the same (non-transparent proxy test)    -> OK
  UDPTEST OUT <port> <n>      echo datagrams on UDP <port>             -> OK
  GET UDPRESULT OUT <port>    what came in and went back               -> RCV <received> <echoed>
  SIPTEST <port>              one call on TCP <port>                   -> OK
  VOIPTEST <port> 0 <rate> <bps> <delay ms> <duration ms> 0 <payload> <buffer ns>
                              an RTP stream back from UDP <port>       -> OK <call>
  GET VOIPRESULT <call>       figures of the stream received           -> VOIPRESULT <10 numbers>
Anything refused or unknown is answered "ERR".

options:
  --listen ADDRESS          loopback address to listen on (default 127.0.0.1; ::1 for IPv6)
  --port N                  port (default 0: the system picks one; the chosen port is printed)
  --port-file FILE          also write the chosen port to FILE
  --tls --cert FILE --key FILE
                            speak TLS on the control connection with this certificate and key (PEM)
  --generate-tls DIR        make a test CA and a certificate for localhost/127.0.0.1/::1
                            in the new directory DIR, keep them there and speak TLS with
                            them; clients trust DIR/ca.pem (e.g. SSL_CERT_FILE=DIR/ca.pem)
  --token LINE              accept only this token line (default: any well-formed one,
                            "TOKEN <uuid>_<10-digit time>_<33 characters>")
  --refuse-token            answer every token line "ERR"
  --opening-timeout MS      time from accepting a connection to its token line (default 10000)
  --test-lifetime MS        a test socket idle this long is closed (default 30000)
  --reorder-hold MS         longest hold of a reordered datagram (default 200)
  --never-answer ID[#N,..]  never answer requests with this id (or only its N-th ones, 1 = first)
  --refuse ID[#N,..]        answer these requests "ERR" and open nothing
  --refuse-command KIND     answer every request of a kind "ERR": TCPTEST, NTPTEST, UDPTEST,
                            UDPRESULT, SIPTEST, VOIPTEST, VOIPRESULT
  --delay-answer ID[#N,..]=MS
                            hold these answers back MS milliseconds
  --alter-echo MODE         change the echoed line: none, upper, lower, cr (append "\r"),
                            replace=TEXT
  --close-mid-line STAGE    send half the line of STAGE, no line end, then close
  --stall STAGE             send nothing from STAGE on; keep the connection open
                            stages: greeting, token-answer, accept-line, timeout-answer,
                            answer, echo
  --udp-drop LIST           echoes not sent (datagram indexes, 0 = first: "3", "1,4", "2-5")
  --udp-duplicate LIST      echoes sent twice
  --udp-reorder LIST        echoes held back and sent after the next one
  --udp-delay MS            every echo sent MS later
  --rtp-drop LIST           packets of the server's RTP stream not sent (0 = first)
  --rtp-duplicate LIST      packets sent twice
  --rtp-reorder LIST        packets held back and sent after the next one
  --rtp-delay MS            every packet sent MS later
  --rtp-ignore LIST         received RTP packets (by arrival, 0 = first) left out of the figures
  --sip-ringing MODE        normal, late=MS (RINGING after MS), missing (no RINGING)
  --sip-refuse WHICH        invite (486 BUSY after TRYING) or bye (486 BUSY to the BYE)
  --sip-bad-answer MODE     case ("SIP/2.0 100 Trying"), short ("SIP/2.0 100"),
                            order (RINGING before TRYING)
  --sip-calls LIST          the calls the SIP knobs apply to (1 = first; default every call)
  --record FILE             append every event to FILE as one JSON object per line
  --print                   print every event as JSON (default: one summary line per event)
  --help                    this text
)";

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "qos-peer: " << message << "\n(see --help)\n";
    std::exit(2);
}

unsigned long number(const std::string& text, const std::string& what) {
    try {
        std::size_t used = 0;
        if (text.empty() || text.front() == '-') {
            throw std::invalid_argument(text);
        }
        const unsigned long value = std::stoul(text, &used);
        if (used != text.size()) {
            throw std::invalid_argument(text);
        }
        return value;
    } catch (const std::exception&) {
        fail("not " + what + ": " + text);
    }
}

std::chrono::milliseconds milliseconds(const std::string& text) {
    return std::chrono::milliseconds(number(text, "a number of milliseconds"));
}

qp::IndexSet indexes(const std::string& text) {
    const auto list = qp::parseIndexList(text);
    if (!list) {
        fail("not an index list: " + text);
    }
    return *list;
}

qp::RequestSelector selector(const std::string& text) {
    const auto parsed = qp::parseRequestSelector(text);
    if (!parsed) {
        fail("not a request id (ID or ID#N): " + text);
    }
    return *parsed;
}

QosPeer::Stage stage(const std::string& text) {
    const auto parsed = QosPeer::stageFromName(text);
    if (!parsed) {
        fail("unknown stage: " + text);
    }
    return *parsed;
}

struct Settings {
    QosPeer::Options options;
    std::optional<std::string> certFile;
    std::optional<std::string> keyFile;
    bool tls = false;
    std::optional<std::string> generateTlsDir;
    std::optional<std::string> recordFile;
    std::optional<std::string> portFile;
    bool printFull = false;
};

Settings parse(int argc, char** argv) {
    Settings settings;
    QosPeer::Knobs& knobs = settings.options.knobs;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                fail(arg + " needs a value");
            }
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            std::exit(0);
        } else if (arg == "--listen") {
            settings.options.listenAddress = value();
        } else if (arg == "--port") {
            const std::string text = value();
            const auto port = number(text, "a port");
            if (port > 65535) {
                fail("not a port: " + text);
            }
            settings.options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--port-file") {
            settings.portFile = value();
        } else if (arg == "--tls") {
            settings.tls = true;
        } else if (arg == "--cert") {
            settings.certFile = value();
        } else if (arg == "--key") {
            settings.keyFile = value();
        } else if (arg == "--generate-tls") {
            settings.generateTlsDir = value();
        } else if (arg == "--token") {
            knobs.expectedToken = value();
        } else if (arg == "--refuse-token") {
            knobs.refuseToken = true;
        } else if (arg == "--opening-timeout") {
            settings.options.openingTimeout = milliseconds(value());
        } else if (arg == "--test-lifetime") {
            settings.options.testLifetime = milliseconds(value());
        } else if (arg == "--reorder-hold") {
            settings.options.reorderHold = milliseconds(value());
        } else if (arg == "--never-answer") {
            knobs.neverAnswer.push_back(selector(value()));
        } else if (arg == "--refuse") {
            knobs.refuse.push_back(selector(value()));
        } else if (arg == "--refuse-command") {
            const std::string text = value();
            const auto kind = qp::commandKindFromName(text);
            if (!kind) {
                fail("unknown request kind: " + text);
            }
            knobs.refuseCommands.insert(*kind);
        } else if (arg == "--delay-answer") {
            const std::string text = value();
            const auto equals = text.find('=');
            if (equals == std::string::npos) {
                fail("--delay-answer takes ID[#N]=MS: " + text);
            }
            knobs.answerDelays.emplace_back(selector(text.substr(0, equals)), milliseconds(text.substr(equals + 1)));
        } else if (arg == "--alter-echo") {
            const std::string text = value();
            const auto alteration = qp::parseEchoAlteration(text);
            if (!alteration) {
                fail("unknown echo alteration: " + text);
            }
            knobs.echoAlteration = *alteration;
        } else if (arg == "--close-mid-line") {
            knobs.lineFaults[stage(value())] = QosPeer::LineFault::CloseMidLine;
        } else if (arg == "--stall") {
            knobs.lineFaults[stage(value())] = QosPeer::LineFault::Stall;
        } else if (arg == "--udp-drop") {
            knobs.udpEcho.drop = indexes(value());
        } else if (arg == "--udp-duplicate") {
            knobs.udpEcho.duplicate = indexes(value());
        } else if (arg == "--udp-reorder") {
            knobs.udpEcho.reorder = indexes(value());
        } else if (arg == "--udp-delay") {
            knobs.udpEcho.delay = milliseconds(value());
        } else if (arg == "--rtp-drop") {
            knobs.rtpStream.drop = indexes(value());
        } else if (arg == "--rtp-duplicate") {
            knobs.rtpStream.duplicate = indexes(value());
        } else if (arg == "--rtp-reorder") {
            knobs.rtpStream.reorder = indexes(value());
        } else if (arg == "--rtp-delay") {
            knobs.rtpStream.delay = milliseconds(value());
        } else if (arg == "--rtp-ignore") {
            knobs.rtpIgnore = indexes(value());
        } else if (arg == "--sip-ringing") {
            const std::string text = value();
            if (text == "normal") {
                knobs.sip.ringing = qp::SipBehaviour::Ringing::Normal;
            } else if (text == "missing") {
                knobs.sip.ringing = qp::SipBehaviour::Ringing::Missing;
            } else if (text.rfind("late=", 0) == 0) {
                knobs.sip.ringing = qp::SipBehaviour::Ringing::Late;
                knobs.sip.ringingDelay = milliseconds(text.substr(5));
            } else {
                fail("--sip-ringing takes normal, late=MS or missing: " + text);
            }
        } else if (arg == "--sip-refuse") {
            const std::string text = value();
            if (text == "invite") {
                knobs.sip.refusal = qp::SipBehaviour::Refusal::Invite;
            } else if (text == "bye") {
                knobs.sip.refusal = qp::SipBehaviour::Refusal::Bye;
            } else {
                fail("--sip-refuse takes invite or bye: " + text);
            }
        } else if (arg == "--sip-bad-answer") {
            const std::string text = value();
            if (text == "case") {
                knobs.sip.badAnswer = qp::SipBehaviour::BadAnswer::WrongCase;
            } else if (text == "short") {
                knobs.sip.badAnswer = qp::SipBehaviour::BadAnswer::Short;
            } else if (text == "order") {
                knobs.sip.badAnswer = qp::SipBehaviour::BadAnswer::RingingFirst;
            } else {
                fail("--sip-bad-answer takes case, short or order: " + text);
            }
        } else if (arg == "--sip-calls") {
            const auto calls = indexes(value());
            if (calls.count(0) != 0) {
                fail("--sip-calls counts from 1");
            }
            knobs.sip.calls = calls;
        } else if (arg == "--record") {
            settings.recordFile = value();
        } else if (arg == "--print") {
            settings.printFull = true;
        } else {
            fail("unknown option " + arg);
        }
    }
    if (settings.tls && (!settings.certFile || !settings.keyFile)) {
        fail("--tls needs --cert FILE and --key FILE");
    }
    if (!settings.tls && (settings.certFile || settings.keyFile)) {
        fail("--cert and --key belong to --tls");
    }
    if (settings.tls && settings.generateTlsDir) {
        fail("--tls and --generate-tls exclude each other");
    }
    return settings;
}

std::string summary(const QosPeer::Event& event) {
    std::string text = "[" + std::to_string(event.connection) + "] " + QosPeer::eventKindName(event.kind);
    if (event.port != 0) {
        text += " port " + std::to_string(event.port);
    }
    if (!event.id.empty()) {
        text += " id " + event.id;
    }
    if (!event.line.empty()) {
        text += " <- '" + event.line + "'";
    }
    if (!event.answer.empty()) {
        text += " -> '" + event.answer + "'";
    }
    if (!event.detail.empty()) {
        text += " (" + event.detail + ")";
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings = parse(argc, argv);

    // Block the stop signals before the server thread exists, so that only
    // the sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<TestCertificates> certificates;
    try {
        if (settings.generateTlsDir) {
            certificates = std::make_unique<TestCertificates>(*settings.generateTlsDir, TestCertificates::KeepFiles{});
            settings.options.tls = certificates->server();
        } else if (settings.tls) {
            settings.options.tls = TlsIdentity{*settings.certFile, *settings.keyFile};
        }
    } catch (const std::exception& error) {
        std::cerr << "qos-peer: " << error.what() << "\n";
        return 1;
    }

    std::ofstream record;
    if (settings.recordFile) {
        record.open(*settings.recordFile, std::ios::app);
        if (!record) {
            std::cerr << "qos-peer: cannot write " << *settings.recordFile << "\n";
            return 1;
        }
    }

    std::unique_ptr<QosPeer> peer;
    try {
        peer = std::make_unique<QosPeer>(settings.options);
    } catch (const std::exception& error) {
        std::cerr << "qos-peer: " << error.what() << "\n";
        return 1;
    }

    std::mutex outputMutex;
    peer->setObserver([&](const QosPeer::Event& event) {
        std::lock_guard lock(outputMutex);
        std::cout << (settings.printFull ? QosPeer::eventJson(event) : summary(event)) << std::endl;
        if (record.is_open()) {
            record << QosPeer::eventJson(event) << '\n';
            record.flush();
        }
    });

    if (settings.portFile) {
        std::ofstream portFile(*settings.portFile, std::ios::trunc);
        portFile << peer->port() << '\n';
    }
    std::cout << "qos-peer listening on " << peer->listenAddress() << " port " << peer->port()
              << (peer->tls() ? " (TLS)" : "") << "\n";
    if (certificates) {
        std::cout << "  trust: SSL_CERT_FILE=" << certificates->caFile() << "\n";
    }
    std::cout << std::flush;

    int received = 0;
    sigwait(&stopSignals, &received);
    std::cout << "qos-peer: stopping\n" << std::flush;
    peer->stop();
    return 0;
}
