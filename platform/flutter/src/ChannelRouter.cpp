#include "platform_flutter/ChannelRouter.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "platform_flutter/FlutterStandardMethodCodec.h"
#include "platform_foundation/Diagnostics.h"

namespace tervane::platform::flutter {

using foundation::reportProblem;

std::string_view sessionEndName(SessionEnd end) {
    switch (end) {
    case SessionEnd::CloseLine: return "close line";
    case SessionEnd::Disconnected: return "disconnected";
    case SessionEnd::Replaced: return "replaced";
    case SessionEnd::Stopped: return "stopped";
    }
    return "unknown";
}

struct ChannelRouter::Core : std::enable_shared_from_this<Core> {
    foundation::MainQueue& queue;
    std::size_t maxLineBytes;

    // Guards output and session; held while the output runs, so that the
    // router's destructor can be sure no output is under way once it has it.
    std::mutex outputMutex;
    Output output;
    SessionId session = 0;
    SessionId lastSession = 0;

    mutable std::mutex handlersMutex;
    std::map<std::string, FlutterBinaryMessageHandler> handlers;
    std::vector<std::string> registrationOrder;
    CloseHandler closeHandler;

    // Under outputMutex: the channels each session listens to. Events go
    // only to the open session, and only on a channel it listens to, so a
    // new user interface never gets what an earlier one's streams still send
    // before their cancel has run.
    std::map<SessionId, std::set<std::string>> listening;

    Core(foundation::MainQueue& q, Output o, std::size_t max) : queue(q), maxLineBytes(max), output(std::move(o)) {}

    void emit(SessionId target, const OutLine& line) {
        std::lock_guard lock(outputMutex);
        if (output && target != 0 && target == session) {
            output(target, line);
        }
    }

    void emitEvent(const std::string& channel, const OutLine& line) {
        std::lock_guard lock(outputMutex);
        if (!output || session == 0) {
            return;
        }
        const auto it = listening.find(session);
        if (it != listening.end() && it->second.count(channel) != 0) {
            output(session, line);
        }
    }

    FlutterBinaryMessageHandler handlerFor(const std::string& channel) {
        std::lock_guard lock(handlersMutex);
        const auto it = handlers.find(channel);
        return it == handlers.end() ? nullptr : it->second;
    }

    // Main queue.
    void dispatch(SessionId target, const InLine& line) {
        if (line.type == InLine::Type::Listen || line.type == InLine::Type::Cancel) {
            std::lock_guard lock(outputMutex);
            if (line.type == InLine::Type::Listen) {
                listening[target].insert(line.channel);
            } else if (auto it = listening.find(target); it != listening.end()) {
                it->second.erase(line.channel);
            }
        }
        const auto handler = handlerFor(line.channel);
        if (!handler) {
            emit(target, OutLine::notImplemented(line.channel, line.id));
            return;
        }
        const auto& codec = FlutterStandardMethodCodec::sharedInstance();
        std::string reason;
        auto message = codec.encodeMethodCall(FlutterMethodCall{line.method, line.arguments}, &reason);
        if (!message) {
            emit(target, OutLine::error(line.channel, line.id, std::string(kInvalidLineCode),
                                        String::fromStdString("the arguments have no JSON form: " + reason)));
            return;
        }
        auto answered = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<Core> weak = weak_from_this();
        handler(std::move(message), [weak, target, channel = line.channel, id = line.id,
                                     answered](FlutterBinaryMessage reply) {
            if (answered->exchange(true)) {
                reportProblem("channel " + channel + ": a second binary reply was dropped");
                return;
            }
            if (auto core = weak.lock()) {
                core->emit(target, answerLine(channel, id, reply));
            }
        });
    }

    static OutLine answerLine(const std::string& channel, const Value& id, const FlutterBinaryMessage& reply) {
        if (!reply) {
            return OutLine::notImplemented(channel, id);
        }
        std::string reason;
        auto envelope = FlutterStandardMethodCodec::sharedInstance().decodeEnvelope(*reply, &reason);
        if (!envelope) {
            reportProblem("channel " + channel + ": a reply that is no envelope: " + reason);
            return OutLine::error(channel, id, std::string(kEncodingErrorCode),
                                  String::fromStdString("the reply could not be read: " + reason));
        }
        if (auto* error = std::get_if<FlutterError>(&*envelope)) {
            return OutLine::error(channel, id, error->code, error->message, error->details);
        }
        return OutLine::reply(channel, id, std::get<Value>(*envelope));
    }

    // Main queue: what a session leaves behind.
    void finish(SessionId ended, SessionEnd end) {
        std::set<std::string> channels;
        {
            std::lock_guard lock(outputMutex);
            channels = std::move(listening[ended]);
            listening.erase(ended);
        }
        for (const std::string& channel : channels) {
            InLine cancel;
            cancel.type = InLine::Type::Cancel;
            cancel.channel = channel;
            cancel.method = "cancel";
            dispatch(ended, cancel);  // its answer goes nowhere: the session is over
        }
        CloseHandler handler;
        {
            std::lock_guard lock(handlersMutex);
            handler = closeHandler;
        }
        if (handler) {
            handler(end);
        }
    }

    void end(SessionId target, SessionEnd reason) {
        {
            std::lock_guard lock(outputMutex);
            if (target == 0 || target != session) {
                return;
            }
            session = 0;
        }
        std::weak_ptr<Core> weak = weak_from_this();
        queue.async([weak, target, reason] {
            if (auto core = weak.lock()) {
                core->finish(target, reason);
            }
        });
    }
};

ChannelRouter::ChannelRouter(foundation::MainQueue& queue, Output output, std::size_t maxLineBytes)
    : core_(std::make_shared<Core>(queue, std::move(output), maxLineBytes)) {}

ChannelRouter::~ChannelRouter() {
    std::lock_guard lock(core_->outputMutex);
    core_->output = nullptr;
    core_->session = 0;
}

ChannelRouter::SessionId ChannelRouter::openSession() {
    SessionId previous;
    SessionId opened;
    {
        std::lock_guard lock(core_->outputMutex);
        previous = core_->session;
        opened = ++core_->lastSession;
    }
    if (previous != 0) {
        core_->end(previous, SessionEnd::Replaced);
    }
    std::lock_guard lock(core_->outputMutex);
    core_->session = opened;
    return opened;
}

void ChannelRouter::closeSession(SessionId session, SessionEnd end) {
    core_->end(session, end);
}

ChannelRouter::SessionId ChannelRouter::currentSession() const {
    std::lock_guard lock(core_->outputMutex);
    return core_->session;
}

bool ChannelRouter::receiveLine(SessionId session, std::string_view text) {
    if (text.size() > core_->maxLineBytes) {
        core_->emit(session, OutLine::error(std::nullopt, Value(), std::string(kLineTooLongCode),
                                            String::fromStdString("a line is longer than " +
                                                                  std::to_string(core_->maxLineBytes) + " bytes")));
        return currentSession() == session;
    }
    auto parsed = parseInLine(text);
    if (auto* refusal = std::get_if<LineRefusal>(&parsed)) {
        core_->emit(session, OutLine::error(refusal->channel, refusal->id, std::string(kInvalidLineCode),
                                            String::fromStdString(refusal->message)));
        return currentSession() == session;
    }
    return receive(session, std::get<InLine>(std::move(parsed)));
}

bool ChannelRouter::receive(SessionId session, InLine line) {
    if (currentSession() != session || session == 0) {
        return false;
    }
    if (line.type == InLine::Type::Close) {
        core_->end(session, SessionEnd::CloseLine);
        return false;
    }
    std::weak_ptr<Core> weak = core_;
    core_->queue.async([weak, session, line = std::move(line)] {
        if (auto core = weak.lock()) {
            core->dispatch(session, line);
        }
    });
    return true;
}

void ChannelRouter::setCloseHandler(CloseHandler handler) {
    std::lock_guard lock(core_->handlersMutex);
    core_->closeHandler = std::move(handler);
}

std::vector<std::string> ChannelRouter::registeredChannels() const {
    std::lock_guard lock(core_->handlersMutex);
    return core_->registrationOrder;
}

bool ChannelRouter::hasHandler(const std::string& channel) const {
    std::lock_guard lock(core_->handlersMutex);
    return core_->handlers.count(channel) != 0;
}

void ChannelRouter::sendOnChannel(const std::string& channel, FlutterBinaryMessage message) {
    // Without a listening user interface the message is dropped, never queued.
    if (!message) {
        core_->emitEvent(channel, OutLine::endOfStream(channel));
        return;
    }
    std::string reason;
    auto envelope = FlutterStandardMethodCodec::sharedInstance().decodeEnvelope(*message, &reason);
    if (!envelope) {
        reportProblem("channel " + channel + ": a message to the user interface that is no envelope was dropped: " +
                      reason);
        return;
    }
    if (auto* error = std::get_if<FlutterError>(&*envelope)) {
        core_->emitEvent(channel, OutLine::eventError(channel, error->code, error->message, error->details));
    } else {
        core_->emitEvent(channel, OutLine::event(channel, std::get<Value>(*envelope)));
    }
}

void ChannelRouter::setMessageHandlerOnChannel(const std::string& channel, FlutterBinaryMessageHandler handler) {
    std::lock_guard lock(core_->handlersMutex);
    if (!handler) {
        core_->handlers.erase(channel);
        return;
    }
    if (std::find(core_->registrationOrder.begin(), core_->registrationOrder.end(), channel) ==
        core_->registrationOrder.end()) {
        core_->registrationOrder.push_back(channel);
    }
    core_->handlers[channel] = std::move(handler);
}

}  // namespace tervane::platform::flutter
