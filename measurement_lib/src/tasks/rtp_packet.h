#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kaitai/kaitaistruct.h"

// One RTP packet (RFC 3550, section 5.1) parsed from a stream that holds
// exactly that datagram: the fixed header, the header-extension header, the
// data and the padding. Written in the form of a Kaitai Struct parser: the
// constructor parses at once and throws on a malformed packet, and the
// padding length is computed once on demand.
//
// A packet is refused (kaitai::end_of_stream_error or
// kaitai::validation_error out of the constructor), never read past its end,
// when its version is not 2, it is shorter than its fixed header, it announces
// CSRC identifiers, an extension or padding that do not fit into it.
//
// The stream is borrowed: it has to outlive the parse (and a later first call
// of len_padding_if_exists() on a packet without the padding flag, which reads
// it). Not thread-safe.
class rtp_packet_t : public kaitai::kstruct {
public:
    class header_extention_t;

    // The only RTP version there is; anything else is not an RTP packet.
    static constexpr std::uint64_t RTP_VERSION = 2;

    explicit rtp_packet_t(kaitai::kstream* p__io, kaitai::kstruct* p__parent = nullptr,
                          rtp_packet_t* p__root = nullptr);
    ~rtp_packet_t() override;

    // The last byte of the stream, read once.
    std::uint8_t len_padding_if_exists();
    // The padding count when the padding flag is set, else 0; computed once.
    std::uint8_t len_padding();

    std::uint64_t version() const { return m_version; }
    bool has_padding() const { return m_has_padding; }
    bool has_extension() const { return m_has_extension; }
    std::uint64_t csrc_count() const { return m_csrc_count; }
    bool marker() const { return m_marker; }
    int payload_type() const { return m_payload_type; }
    std::uint16_t sequence_number() const { return m_sequence_number; }
    std::uint32_t timestamp() const { return m_timestamp; }
    std::uint32_t ssrc() const { return m_ssrc; }
    // Null without the extension flag.
    header_extention_t* header_extension() const { return m_header_extension.get(); }
    // What follows the headers up to the padding: the CSRC identifiers, the
    // extension words and the payload, unparsed.
    const std::string& data() const { return m_data; }
    const std::string& padding() const { return m_padding; }

    rtp_packet_t* _root() const { return m__root; }
    kaitai::kstruct* _parent() const { return m__parent; }

private:
    void _read();

    bool f_len_padding_if_exists = false;
    std::uint8_t m_len_padding_if_exists = 0;
    bool f_len_padding = false;
    std::uint8_t m_len_padding = 0;

    std::uint64_t m_version = 0;
    bool m_has_padding = false;
    bool m_has_extension = false;
    std::uint64_t m_csrc_count = 0;
    bool m_marker = false;
    int m_payload_type = 0;
    std::uint16_t m_sequence_number = 0;
    std::uint32_t m_timestamp = 0;
    std::uint32_t m_ssrc = 0;
    std::unique_ptr<header_extention_t> m_header_extension;
    std::string m_data;
    std::string m_padding;
    rtp_packet_t* m__root;
    kaitai::kstruct* m__parent;
};

// The header of an RTP header extension: the profile-defined identifier and
// the length of the extension in 32-bit words (the words themselves stay in
// the packet's data).
class rtp_packet_t::header_extention_t : public kaitai::kstruct {
public:
    explicit header_extention_t(kaitai::kstream* p__io, rtp_packet_t* p__parent = nullptr,
                                rtp_packet_t* p__root = nullptr);
    ~header_extention_t() override;

    std::uint16_t id() const { return m_id; }
    std::uint16_t length() const { return m_length; }

    rtp_packet_t* _root() const { return m__root; }
    rtp_packet_t* _parent() const { return m__parent; }

private:
    void _read();

    std::uint16_t m_id = 0;
    std::uint16_t m_length = 0;
    rtp_packet_t* m__root;
    rtp_packet_t* m__parent;
};
