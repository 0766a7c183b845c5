// qos-peer: the loopback QoS test server of the tests, run on its own for a
// demo, for `vyl-measure`, or for poking at it by hand.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/QosPeer.h"
#include "peers/PeerProgram.h"

using tervane::testing::QosPeer;
using tervane::testing::PeerProgram;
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
  --background              return once the server listens, leaving it running in the
                            background (it prints its process number; kill it to stop it)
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
  --version                 the program's version
  --help                    this text
)";

// The reader of the peer's own options; `program` answers bad values.
class Reader {
public:
    explicit Reader(const PeerProgram& program) : program_(program) {}

    std::chrono::milliseconds milliseconds(const std::string& option, const std::string& text) const {
        return std::chrono::milliseconds(program_.number(option, text, 1ul << 40));
    }

    qp::IndexSet indexes(const std::string& text) const {
        const auto list = qp::parseIndexList(text);
        if (!list) {
            program_.fail("not an index list: " + text);
        }
        return *list;
    }

    qp::RequestSelector selector(const std::string& text) const {
        const auto parsed = qp::parseRequestSelector(text);
        if (!parsed) {
            program_.fail("not a request id (ID or ID#N): " + text);
        }
        return *parsed;
    }

    QosPeer::Stage stage(const std::string& text) const {
        const auto parsed = QosPeer::stageFromName(text);
        if (!parsed) {
            program_.fail("unknown stage: " + text);
        }
        return *parsed;
    }

private:
    const PeerProgram& program_;
};

void addOptions(PeerProgram& program, QosPeer::Options& options) {
    const Reader read(program);
    QosPeer::Knobs& knobs = options.knobs;
    using V = const std::string&;
    program.options()
        .value("token", [&](V v) { knobs.expectedToken = v; })
        .flag("refuse-token", [&] { knobs.refuseToken = true; })
        .value("opening-timeout", [&, read](V v) { options.openingTimeout = read.milliseconds("--opening-timeout", v); })
        .value("test-lifetime", [&, read](V v) { options.testLifetime = read.milliseconds("--test-lifetime", v); })
        .value("reorder-hold", [&, read](V v) { options.reorderHold = read.milliseconds("--reorder-hold", v); })
        .value("never-answer", [&, read](V v) { knobs.neverAnswer.push_back(read.selector(v)); })
        .value("refuse", [&, read](V v) { knobs.refuse.push_back(read.selector(v)); })
        .value("refuse-command", [&](V v) {
            const auto kind = qp::commandKindFromName(v);
            if (!kind) {
                program.fail("unknown request kind: " + v);
            }
            knobs.refuseCommands.insert(*kind);
        })
        .value("delay-answer", [&, read](V v) {
            const auto equals = v.find('=');
            if (equals == std::string::npos) {
                program.fail("--delay-answer takes ID[#N]=MS: " + v);
            }
            knobs.answerDelays.emplace_back(read.selector(v.substr(0, equals)),
                                            read.milliseconds("--delay-answer", v.substr(equals + 1)));
        })
        .value("alter-echo", [&](V v) {
            const auto alteration = qp::parseEchoAlteration(v);
            if (!alteration) {
                program.fail("unknown echo alteration: " + v);
            }
            knobs.echoAlteration = *alteration;
        })
        .value("close-mid-line", [&, read](V v) { knobs.lineFaults[read.stage(v)] = QosPeer::LineFault::CloseMidLine; })
        .value("stall", [&, read](V v) { knobs.lineFaults[read.stage(v)] = QosPeer::LineFault::Stall; })
        .value("udp-drop", [&, read](V v) { knobs.udpEcho.drop = read.indexes(v); })
        .value("udp-duplicate", [&, read](V v) { knobs.udpEcho.duplicate = read.indexes(v); })
        .value("udp-reorder", [&, read](V v) { knobs.udpEcho.reorder = read.indexes(v); })
        .value("udp-delay", [&, read](V v) { knobs.udpEcho.delay = read.milliseconds("--udp-delay", v); })
        .value("rtp-drop", [&, read](V v) { knobs.rtpStream.drop = read.indexes(v); })
        .value("rtp-duplicate", [&, read](V v) { knobs.rtpStream.duplicate = read.indexes(v); })
        .value("rtp-reorder", [&, read](V v) { knobs.rtpStream.reorder = read.indexes(v); })
        .value("rtp-delay", [&, read](V v) { knobs.rtpStream.delay = read.milliseconds("--rtp-delay", v); })
        .value("rtp-ignore", [&, read](V v) { knobs.rtpIgnore = read.indexes(v); })
        .value("sip-ringing", [&, read](V v) {
            if (v == "normal") {
                knobs.sip.ringing = qp::SipBehaviour::Ringing::Normal;
            } else if (v == "missing") {
                knobs.sip.ringing = qp::SipBehaviour::Ringing::Missing;
            } else if (v.rfind("late=", 0) == 0) {
                knobs.sip.ringing = qp::SipBehaviour::Ringing::Late;
                knobs.sip.ringingDelay = read.milliseconds("--sip-ringing", v.substr(5));
            } else {
                program.fail("--sip-ringing takes normal, late=MS or missing: " + v);
            }
        })
        .value("sip-refuse", [&](V v) {
            if (v == "invite") {
                knobs.sip.refusal = qp::SipBehaviour::Refusal::Invite;
            } else if (v == "bye") {
                knobs.sip.refusal = qp::SipBehaviour::Refusal::Bye;
            } else {
                program.fail("--sip-refuse takes invite or bye: " + v);
            }
        })
        .value("sip-bad-answer", [&](V v) {
            if (v == "case") {
                knobs.sip.badAnswer = qp::SipBehaviour::BadAnswer::WrongCase;
            } else if (v == "short") {
                knobs.sip.badAnswer = qp::SipBehaviour::BadAnswer::Short;
            } else if (v == "order") {
                knobs.sip.badAnswer = qp::SipBehaviour::BadAnswer::RingingFirst;
            } else {
                program.fail("--sip-bad-answer takes case, short or order: " + v);
            }
        })
        .value("sip-calls", [&, read](V v) {
            const auto calls = read.indexes(v);
            if (calls.count(0) != 0) {
                program.fail("--sip-calls counts from 1");
            }
            knobs.sip.calls = calls;
        });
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
    PeerProgram program("qos-peer", usage);
    QosPeer::Options options;
    addOptions(program, options);
    program.parse(argc, argv);
    options.listenAddress = program.listenAddress();
    options.port = program.portNumber();

    program.blockStopSignals();
    options.tls = program.tls();
    std::ofstream& record = program.record();

    std::unique_ptr<QosPeer> peer;
    try {
        peer = std::make_unique<QosPeer>(options);
    } catch (const std::exception& error) {
        return program.startFailed(error.what());
    }

    std::mutex outputMutex;
    peer->setObserver([&](const QosPeer::Event& event) {
        std::lock_guard lock(outputMutex);
        std::cout << (program.printEvents() ? QosPeer::eventJson(event) : summary(event)) << std::endl;
        if (record.is_open()) {
            record << QosPeer::eventJson(event) << '\n';
            record.flush();
        }
    });

    program.writePortFile(std::to_string(peer->port()));
    std::cout << "qos-peer listening on " << peer->listenAddress() << " port " << peer->port()
              << (peer->tls() ? " (TLS)" : "") << "\n";
    if (const auto* certificates = program.certificates()) {
        std::cout << "  trust: SSL_CERT_FILE=" << certificates->caFile() << "\n";
    }
    std::cout << std::flush;

    program.listening();
    program.waitForStop();
    std::cout << "qos-peer: stopping\n" << std::flush;
    peer->stop();
    return 0;
}
