#include "QosControlConnection.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <iostream>
#include <regex>
#include <thread>
#include <vector>

#include "TcpConnectionIo.h"
#include "helper/SentryHelper.h"

namespace tervane::measurement_library {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Splits an answer into its text (group 1) and its request id (group 2).
const std::regex idRegex("(.*)\\s+\\+ID([\\d]*)");

const std::string lostPrefix = "QoS control connection lost: ";

// Handlers never run on the I/O thread nor under the queue's lock: a test
// may hold its own lock while it sends, and a handler may take it.
void runDetached(std::function<void()> work, Poco::Logger& logger, const std::string& what) {
    try {
        std::thread([work = std::move(work)] {
            try {
                work();
            } catch (...) {
                // Nothing may leave a thread of its own.
            }
        }).detach();
    } catch (const std::exception& e) {
        poco_error_f2(logger, "Could not deliver %s: %s", what, std::string(e.what()));
    }
}

}  // namespace

struct QosControlConnection::AsyncIo {
    explicit AsyncIo(asio::io_context& ios) : strand(asio::make_strand(ios)) {}

    // Room for the longest answer and its "\n"; a longer one fails the read
    // with boost::asio::error::not_found.
    asio::streambuf receiveBuffer{QosControlConnection::maxAnswerLength + 1};
    asio::strand<asio::io_context::executor_type> strand;
    std::thread iothread;
    // Set by the destructor: no further read is armed.
    std::atomic<bool> closing{false};
};

QosControlConnection::QosControlConnection(std::string host, int port, bool tls, std::string token)
    : TcpConnection(std::move(host), port, tls, "qos_control"),
      async(std::make_unique<AsyncIo>(io->ios)),
      token(std::move(token)),
      callbacks(std::make_shared<std::map<std::string, Pending>>()) {}

QosControlConnection::~QosControlConnection() {
    auto& logger = getLogger();
    try {
        poco_information(logger, "qoscc: in destruct");
        async->closing = true;
        asio::post(async->strand, [this] { io->closeSocket(); });
        poco_information(logger, "qoscc: in destruct after close");
        // The closed socket lets the pending read complete as aborted; the
        // I/O context, out of work, then lets the I/O thread end by itself.
        poco_information(logger, "qoscc: in destruct after ios.stop()");
        poco_information(logger, "qoscc: in destruct before join if");
        if (async->iothread.joinable()) {
            poco_information(logger, "qoscc: in destruct before join");
            async->iothread.join();
            poco_information(logger, "qoscc: in destruct after join");
        }
    } catch (...) {
        poco_information(logger, "qoscc: in destruct catch something");
    }
    std::cout << ";;; end qos control destructor" << std::endl;
}

Poco::Logger& QosControlConnection::getLogger() const {
    static Poco::Logger& logger = Poco::Logger::get("QosControlConnection");
    return logger;
}

std::recursive_mutex& QosControlConnection::messageQueueMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::optional<std::pair<std::string, std::string>> QosControlConnection::splitAnswer(const std::string& line) {
    std::smatch match;
    if (!std::regex_search(line, match, idRegex)) {
        return std::nullopt;
    }
    return std::make_pair(match[1].str(), match[2].str());
}

std::optional<std::string> QosControlConnection::lostReason() const {
    std::lock_guard lock(messageQueueMutex());
    return lost;
}

void QosControlConnection::markLost(const std::string& reason) {
    std::vector<Pending> waiting;
    {
        std::lock_guard lock(messageQueueMutex());
        if (lost) {
            return;
        }
        lost = reason;
        writingStopped = true;
        for (auto& [id, pending] : *callbacks) {
            waiting.push_back(std::move(pending));
        }
        callbacks->clear();
    }
    poco_error_f2(getLogger(), "%s; %s commands without their answers", reason, std::to_string(waiting.size()));
    for (auto& pending : waiting) {
        if (pending.lost) {
            runDetached([handler = std::move(pending.lost), reason] { handler(reason); }, getLogger(),
                        "the connection's loss");
        }
    }
}

bool QosControlConnection::connect() {
    {
        // A new opening: what an earlier one lost is behind it.
        std::lock_guard lock(messageQueueMutex());
        lost.reset();
        writingStopped = false;
    }
    const bool opened = open();
    if (!opened) {
        markLost("QoS control connection could not be opened");
    }
    return opened;
}

bool QosControlConnection::open() {
    auto& logger = getLogger();
    try {
        poco_information_f2(logger, "Connecting Qos control connection... (%s:%s)", host, std::to_string(port));
        setDeadline(std::chrono::steady_clock::now() + openingLimit);
        if (!TcpConnection::connect()) {
            return false;
        }
        poco_information(logger, "Starting Qos control connection...");
        const std::string first = readLine();
        poco_trace_f1(logger, "QoS control connection startup, received 1st line '%s'", first);
        const std::string second = readLine();
        poco_trace_f1(logger, "QoS control connection startup, received 2nd line '%s'", second);
        sendMessage(token);
        const std::string third = readLine();
        poco_trace_f1(logger, "QoS control connection startup, received 3rd line '%s'", third);
        if (third != "OK") {
            poco_error(logger, "Qos control connection: Failed!");
            return false;
        }
        const std::string fourth = readLine();
        poco_trace_f1(logger, "QoS control connection startup, received 4th line '%s'", fourth);
        setTimeout(connectionTimeout);
        setDeadline(std::nullopt);
        poco_information(logger, "Starting Qos control connection: Successful!");

        // What the server sent right behind the opening lines is the
        // reader's first input; dropping it would lose those answers.
        const auto leftover = io->readBuffer.size();
        if (leftover <= maxAnswerLength) {
            asio::buffer_copy(async->receiveBuffer.prepare(leftover), io->readBuffer.data());
            async->receiveBuffer.commit(leftover);
            armReader();
        } else {
            poco_error_f1(logger, "onReceive error: %s",
                          "no line end within " + std::to_string(maxAnswerLength) + " bytes");
            markLost(lostPrefix + "no line end within " + std::to_string(maxAnswerLength) + " bytes");
        }
        io->readBuffer.consume(leftover);
        bool queued = false;
        {
            std::lock_guard lock(messageQueueMutex());
            ioRunning = true;
            queued = !messageQueue.empty();
        }
        // Commands queued before the connection was open go out first; posted
        // before the thread runs, so that they are work of the I/O context
        // even when the reading has already ended.
        if (queued) {
            trySend();
        }
        poco_information(logger, "before iothread = ");
        io->ios.restart();
        async->iothread = std::thread([this] {
            try {
                io->ios.run();
            } catch (const std::exception& e) {
                poco_error_f1(getLogger(), "QoS control connection I/O thread ended: %s", std::string(e.what()));
            }
        });
        poco_information(logger, "after iothread = ");
        return true;
    } catch (const std::exception& e) {
        poco_error_f1(logger, "Exception while connecting to QoS server: %s", std::string(e.what()));
        SentryHelper::captureException(e);
        return false;
    }
}

void QosControlConnection::setOpeningTimeout(std::chrono::milliseconds limit) { openingLimit = limit; }

void QosControlConnection::setTimeout(std::chrono::milliseconds timeout) {
    auto& logger = getLogger();
    const std::string milliseconds = std::to_string(timeout.count());
    poco_information_f1(logger, "Setting QoS control connection timeout to '%s'", milliseconds);
    sendMessage("REQUEST CONN TIMEOUT " + milliseconds);
    const std::string line = readLine();
    poco_trace_f2(logger, "QoS control connection, received line '%s' after setting timeout to '%s'", line,
                  milliseconds);
    if (line != "OK") {
        poco_trace_f1(logger, "QoS control connection, setting timeout failed: '%s'", line);
    }
}

void QosControlConnection::sendCommand(std::string command, std::string id, Callback callback,
                                       LostCallback lostCallback) {
    bool onlyLine = false;
    {
        std::lock_guard lock(messageQueueMutex());
        if (lost) {
            if (lostCallback) {
                runDetached([handler = std::move(lostCallback), reason = *lost] { handler(reason); }, getLogger(),
                            "the connection's loss");
            }
            return;
        }
        (*callbacks)[id] = Pending{std::move(callback), std::move(lostCallback)};
        messageQueue.push_back(command + " +ID" + id);
        onlyLine = messageQueue.size() == 1;
    }
    if (onlyLine) {
        trySend();
    }
}

void QosControlConnection::trySend() {
    auto& logger = getLogger();
    std::shared_ptr<const std::string> bytes;
    {
        std::lock_guard lock(messageQueueMutex());
        if (messageQueue.empty()) {
            poco_information(logger, "not sending message because messageQueue is empty");
            return;
        }
        // Until the I/O thread runs the line waits; at most one write is in flight.
        if (!ioRunning || writing || writingStopped) {
            return;
        }
        writing = true;
        poco_information(logger, "sending message: " + messageQueue.front());
        bytes = std::make_shared<const std::string>(messageQueue.front() + "\n");
    }
    asio::post(async->strand, [this, bytes] {
        auto done = asio::bind_executor(async->strand, [this, bytes](const error_code& error, std::size_t n) {
            onSent(error, n);
        });
        if (io->sslSocket) {
            asio::async_write(*io->sslSocket, asio::buffer(*bytes), std::move(done));
        } else {
            asio::async_write(*io->socket, asio::buffer(*bytes), std::move(done));
        }
    });
}

void QosControlConnection::onSent(const error_code& error, std::size_t) {
    auto& logger = getLogger();
    bool remaining = false;
    {
        std::lock_guard lock(messageQueueMutex());
        if (!messageQueue.empty()) {
            messageQueue.pop_front();
        }
        writing = false;
        remaining = !messageQueue.empty();
        if (error) {
            writingStopped = true;
        }
    }
    if (error) {
        if (error == asio::error::operation_aborted || async->closing) {
            poco_warning_f1(logger, "onSent error: %s", error.message());
        } else {
            poco_error_f1(logger, "onSent error: %s", error.message());
            markLost(lostPrefix + error.message());
        }
        return;
    }
    if (remaining) {
        trySend();
    }
}

void QosControlConnection::armReader() {
    auto& logger = getLogger();
    const auto read = [this](auto& stream) {
        if (async->closing) {
            return;
        }
        asio::async_read_until(stream, async->receiveBuffer, '\n',
                               [this](const error_code& error, std::size_t bytes) { onReceive(error, bytes); });
    };
    if (io->socket) {
        poco_information(logger, "before async_read_until");
        asio::post(async->strand, [read, this] { read(*io->socket); });
        poco_information(logger, "after async_read_until");
    } else if (io->sslSocket) {
        poco_information(logger, "before ssl async_read_until");
        asio::post(async->strand, [read, this] { read(*io->sslSocket); });
        poco_information(logger, "after ssl async_read_until");
    }
}

void QosControlConnection::onReceive(const error_code& error, std::size_t bytes) {
    auto& logger = getLogger();
    if (error) {
        if (error == asio::error::operation_aborted || async->closing) {
            poco_warning(logger, "onReceive was cancelled. Don't worry, this behaviour is *probably* intended.");
        } else if (error == asio::error::not_found) {
            poco_error_f1(logger, "onReceive error: %s",
                          "no line end within " + std::to_string(maxAnswerLength) + " bytes");
            markLost(lostPrefix + "no line end within " + std::to_string(maxAnswerLength) + " bytes");
        } else {
            poco_error_f1(logger, "onReceive error: %s", error.message());
            markLost(lostPrefix + error.message());
        }
        return;
    }
    const auto data = async->receiveBuffer.data();
    const std::string line(asio::buffers_begin(data), asio::buffers_begin(data) + static_cast<std::ptrdiff_t>(bytes - 1));
    async->receiveBuffer.consume(bytes);

    if (const auto answer = splitAnswer(line)) {
        const std::string text = answer->first;
        const std::string id = answer->second;
        poco_information_f2(logger, "Received response: %s for ID: %s", text, id);
        Callback callback;
        bool found = false;
        {
            std::lock_guard lock(messageQueueMutex());
            if (auto it = callbacks->find(id); it != callbacks->end()) {
                callback = std::move(it->second.answered);
                callbacks->erase(it);
                found = true;
            }
        }
        if (found && callback) {
            runDetached([callback = std::move(callback), text, id] { callback(text, id); }, logger,
                        "response for ID: " + id);
        } else if (!found) {
            poco_warning_f1(logger, "No callback found for ID: %s", id);
        }
    } else {
        poco_information_f1(logger, "Received response: %s. Don't know what to do?!?", line);
    }
    armReader();
}

}  // namespace tervane::measurement_library
