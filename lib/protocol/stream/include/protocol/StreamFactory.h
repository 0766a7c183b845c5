#pragma once

// Building a StreamWrapper over each of the four transports. Separate from StreamWrapper.h so
// that only the code that sets connections up pulls in the TLS and WebSocket headers.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "protocol/StreamWrapper.h"
#include "protocol/TlsStream.h"
#include "protocol/WsWriteGate.h"

namespace protocol {

using TcpStream = boost::asio::ip::tcp::socket;
// The WebSocket streams write through a gate, so that the write half can put data frames of its
// own between Beast's.
using WsStream = boost::beast::websocket::stream<WsWriteGate<boost::asio::ip::tcp::socket>>;
using WssStream = boost::beast::websocket::stream<WsWriteGate<TlsStream>>;

// The stream's executor must be a runtime::Strand: the connection's coroutines run there.
// When the addresses cannot be read, std_stream is closed, the stream released and the error
// text returned.
shared::Expected<StreamWrapper> new_from_stream(TcpStream stream, StdStream std_stream);
shared::Expected<StreamWrapper> new_from_stream(TlsStream stream, StdStream std_stream);
// After a completed opening handshake. Messages go out as binary messages, each in one frame.
shared::Expected<StreamWrapper> new_from_ws_stream(WsStream stream, StdStream std_stream);
shared::Expected<StreamWrapper> new_from_ws_stream(WssStream stream, StdStream std_stream);

}  // namespace protocol
