// Names of BACnet enumerations; an unknown value prints as its number.
#ifndef BACNET_TEXTS_H
#define BACNET_TEXTS_H

#include <stdint.h>

#include <string>

namespace bacnet {

std::string ObjectTypeName(uint32_t v);    // "analog-input"
std::string PropertyName(uint32_t v);      // "present-value"
std::string ErrorClassName(uint32_t v);    // "property"
std::string ErrorCodeName(uint32_t v);     // "unknown-property"
std::string AbortReasonName(uint32_t v);   // "segmentation-not-supported"
std::string RejectReasonName(uint32_t v);  // "unrecognized-service"
std::string BvlcResultName(uint32_t v);    // "Register-Foreign-Device NAK"

}  // namespace bacnet

#endif
