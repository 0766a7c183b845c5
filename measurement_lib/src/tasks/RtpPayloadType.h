#pragma once

#include <cstdint>

namespace tervane::measurement_library {

// A static RTP payload type of RFC 3551 with its clock rate. The constants are
// the whole table; fromPayloadType() turns a packet's number into one of them.
class RtpPayloadType {
public:
    // Values of mediaType.
    static constexpr int AUDIO = 0;
    static constexpr int VIDEO = 1;
    static constexpr int AUDIO_VIDEO = 2;
    static constexpr int NONE = 3;

    static const RtpPayloadType PCMU;
    static const RtpPayloadType GSM;
    static const RtpPayloadType G723;
    static const RtpPayloadType DVI4_8;
    static const RtpPayloadType DVI4_16;
    static const RtpPayloadType LPC;
    static const RtpPayloadType PCMA;
    static const RtpPayloadType G722;
    static const RtpPayloadType L16_1;  // two channels
    static const RtpPayloadType L16_2;  // one channel
    static const RtpPayloadType QCELP;
    static const RtpPayloadType CN;
    static const RtpPayloadType MPA;
    static const RtpPayloadType G728;
    static const RtpPayloadType DVI4_11;
    static const RtpPayloadType DVI4_22;
    static const RtpPayloadType G729;
    static const RtpPayloadType CELB;
    static const RtpPayloadType JPEG;
    static const RtpPayloadType NV;
    static const RtpPayloadType H261;
    static const RtpPayloadType MPV;
    static const RtpPayloadType MP2T;
    static const RtpPayloadType H263;
    // Every number without a static assignment (dynamic, reserved, unassigned).
    static const RtpPayloadType UNKNOWN;

    // The constant of `payloadType`; UNKNOWN for 1, 2, 19-24, 27, 29, 30 and
    // anything outside 0-34.
    static const RtpPayloadType& fromPayloadType(int payloadType);

    std::int16_t payloadType;
    int clockRate;  // Hz; -1 when unknown
    int channels;   // -1 when not fixed by the type
    int mediaType;
};

inline constexpr RtpPayloadType RtpPayloadType::PCMU{0, 8000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::GSM{3, 8000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::G723{4, 8000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::DVI4_8{5, 8000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::DVI4_16{6, 16000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::LPC{7, 8000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::PCMA{8, 8000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::G722{9, 8000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::L16_1{10, 44100, 2, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::L16_2{11, 44100, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::QCELP{12, 8000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::CN{13, 8000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::MPA{14, 90000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::G728{15, 8000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::DVI4_11{16, 11025, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::DVI4_22{17, 22050, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::G729{18, 8000, 1, AUDIO};
inline constexpr RtpPayloadType RtpPayloadType::CELB{25, 90000, -1, VIDEO};
inline constexpr RtpPayloadType RtpPayloadType::JPEG{26, 90000, -1, VIDEO};
inline constexpr RtpPayloadType RtpPayloadType::NV{28, 90000, -1, VIDEO};
inline constexpr RtpPayloadType RtpPayloadType::H261{31, 90000, -1, VIDEO};
inline constexpr RtpPayloadType RtpPayloadType::MPV{32, 90000, -1, VIDEO};
inline constexpr RtpPayloadType RtpPayloadType::MP2T{33, 90000, -1, AUDIO_VIDEO};
inline constexpr RtpPayloadType RtpPayloadType::H263{34, 90000, -1, VIDEO};
inline constexpr RtpPayloadType RtpPayloadType::UNKNOWN{-1, -1, -1, NONE};

}  // namespace tervane::measurement_library
