#include "tasks/rtp_packet.h"

#include <string>

namespace {

// What is left of the stream once the padding at its end is set aside;
// padding that reaches back into what has been read already cannot be.
std::uint64_t bytesBeforePadding(kaitai::kstream& io, std::uint8_t padding) {
    const std::uint64_t left = io.size() - io.pos();
    if (padding > left) {
        throw kaitai::end_of_stream_error("RTP padding of " + std::to_string(padding) + " bytes exceeds the " +
                                          std::to_string(left) + " bytes after the header");
    }
    return left - padding;
}

}  // namespace

rtp_packet_t::rtp_packet_t(kaitai::kstream* p__io, kaitai::kstruct* p__parent, rtp_packet_t* p__root)
    : kaitai::kstruct(p__io), m__root(p__root ? p__root : this), m__parent(p__parent) {
    _read();
}

rtp_packet_t::~rtp_packet_t() = default;

void rtp_packet_t::_read() {
    m_version = m__io->read_bits_int_be(2);
    m_has_padding = m__io->read_bits_int_be(1) != 0;
    m_has_extension = m__io->read_bits_int_be(1) != 0;
    m_csrc_count = m__io->read_bits_int_be(4);
    m_marker = m__io->read_bits_int_be(1) != 0;
    m_payload_type = static_cast<int>(m__io->read_bits_int_be(7));
    m__io->align_to_byte();
    if (m_version != RTP_VERSION) {
        throw kaitai::validation_error("RTP version " + std::to_string(m_version) + " is not 2");
    }
    m_sequence_number = m__io->read_u2be();
    m_timestamp = m__io->read_u4be();
    m_ssrc = m__io->read_u4be();

    const std::uint64_t csrcBytes = 4 * m_csrc_count;
    if (m_has_extension) {
        // The extension header follows the CSRC list; the identifiers stay at
        // the front of the data, as they do without an extension.
        std::string csrcList = m__io->read_bytes(csrcBytes);
        m_header_extension = std::make_unique<header_extention_t>(m__io, this, m__root);
        const std::uint64_t dataBytes = bytesBeforePadding(*m__io, len_padding());
        const std::uint64_t extensionBytes = 4 * std::uint64_t{m_header_extension->length()};
        if (extensionBytes > dataBytes) {
            throw kaitai::end_of_stream_error("RTP header extension of " + std::to_string(extensionBytes) +
                                              " bytes exceeds the " + std::to_string(dataBytes) +
                                              " bytes before the padding");
        }
        m_data = std::move(csrcList) + m__io->read_bytes(dataBytes);
    } else {
        const std::uint64_t dataBytes = bytesBeforePadding(*m__io, len_padding());
        if (csrcBytes > dataBytes) {
            throw kaitai::end_of_stream_error("RTP CSRC list of " + std::to_string(csrcBytes) +
                                              " bytes exceeds the " + std::to_string(dataBytes) +
                                              " bytes before the padding");
        }
        m_data = m__io->read_bytes(dataBytes);
    }
    m_padding = m__io->read_bytes(len_padding());
}

std::uint8_t rtp_packet_t::len_padding_if_exists() {
    if (!f_len_padding_if_exists) {
        const std::uint64_t position = m__io->pos();
        // A stream holding the fixed header is never empty, so the last byte exists.
        m__io->seek(m__io->size() - 1);
        m_len_padding_if_exists = m__io->read_u1();
        m__io->seek(position);
        f_len_padding_if_exists = true;
    }
    return m_len_padding_if_exists;
}

std::uint8_t rtp_packet_t::len_padding() {
    if (!f_len_padding) {
        m_len_padding = m_has_padding ? len_padding_if_exists() : 0;
        f_len_padding = true;
    }
    return m_len_padding;
}

rtp_packet_t::header_extention_t::header_extention_t(kaitai::kstream* p__io, rtp_packet_t* p__parent,
                                                     rtp_packet_t* p__root)
    : kaitai::kstruct(p__io), m__root(p__root), m__parent(p__parent) {
    _read();
}

rtp_packet_t::header_extention_t::~header_extention_t() = default;

void rtp_packet_t::header_extention_t::_read() {
    m_id = m__io->read_u2be();
    m_length = m__io->read_u2be();
}
