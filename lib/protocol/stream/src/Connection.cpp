#include "protocol/Connection.h"

namespace protocol {

Task<shared::Expected<void>> Connection::write_pb_message(const zeptproto::Msg& msg, Deadline deadline) {
    write_buffer_.clear();
    if (!zeptproto::encode(msg, write_buffer_)) {
        co_return shared::fail("could not encode msg");
    }
    auto written = co_await stream_.write_message(write_buffer_, deadline);
    if (!written) {
        co_return shared::fail("failed to write proto message: " + written.error());
    }
    co_return shared::Expected<void>{};
}

Task<shared::Expected<zeptproto::Msg>> Connection::read_pb_message(Deadline deadline) {
    Bytes buffer;
    auto read = co_await stream_.read_message(buffer, deadline);
    if (!read) {
        co_return shared::fail("failed to read proto message: " + read.error());
    }
    auto msg = zeptproto::decode<zeptproto::Msg>(buffer);
    if (!msg) {
        co_return shared::fail("failed to decode proto message");
    }
    co_return std::move(*msg);
}

Task<shared::Expected<zeptproto::Msg>> Connection::pb_req_resp(const zeptproto::Msg& msg, Deadline deadline) {
    auto written = co_await write_pb_message(msg, deadline);
    if (!written) {
        co_return shared::fail(written.error());
    }
    co_return co_await read_pb_message(deadline);
}

Task<shared::Expected<void>> Connection::write_data(std::span<const std::uint8_t> data, bool last, Deadline deadline) {
    auto written = co_await stream_.write_filler(data, last, deadline);
    if (!written) {
        co_return shared::fail("failed to write random data: " + written.error());
    }
    co_return shared::Expected<void>{};
}

Task<shared::Expected<void>> Connection::write_chunks(std::span<const std::span<const std::uint8_t>> payloads,
                                                      bool last, Deadline deadline) {
    auto written = co_await stream_.write_filler_chunks(payloads, last, deadline);
    if (!written) {
        co_return shared::fail("failed to write random data: " + written.error());
    }
    co_return shared::Expected<void>{};
}

Task<shared::Expected<bool>> Connection::read_data(Deadline deadline) {
    co_return co_await stream_.read_data(chunk_buffer_, deadline);
}

}  // namespace protocol
