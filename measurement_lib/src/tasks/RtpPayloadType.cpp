#include "tasks/RtpPayloadType.h"

#include <array>

namespace tervane::measurement_library {

const RtpPayloadType& RtpPayloadType::fromPayloadType(int payloadType) {
    static constexpr std::array<const RtpPayloadType*, 24> known = {
        &PCMU, &GSM, &G723, &DVI4_8, &DVI4_16, &LPC, &PCMA, &G722, &L16_1, &L16_2, &QCELP, &CN,
        &MPA,  &G728, &DVI4_11, &DVI4_22, &G729, &CELB, &JPEG, &NV, &H261, &MPV, &MP2T, &H263,
    };
    for (const RtpPayloadType* type : known) {
        if (type->payloadType == payloadType) {
            return *type;
        }
    }
    return UNKNOWN;
}

}  // namespace tervane::measurement_library
