// Values between host tags and BACnet application values: what a value read
// from the device becomes in a host record, and what a value routed to a pass
// tag becomes on the wire.  Pure functions over the layer's AppValue, so that
// tests and the fuzzer use them without a host.
#ifndef BACNET_VALUES_H
#define BACNET_VALUES_H

#include <stdint.h>

#include <string>

#include "Codec.h"

namespace bacvalue {

// The longest text a host record holds inline (TYPE 5); a longer one is a
// host-owned text (TYPE 4).
constexpr size_t kInlineTextMax = 37;

// A value read from the device as a host record takes it.
struct HostValue {
    uint8_t type = 0;     // host TYPE: 1 bool, 2 int, 3 double, 4 or 5 text; 0 none
    uint8_t b = 0;
    int64_t i = 0;
    double d = 0;
    std::string text;     // UTF-8
};

// The host value of a read application value.  False, with the reason as a
// short text, when the value is not written to a host tag: null, octet
// string, bit string, date, time, object identifier, and a character string
// of a character set other than UTF-8, UCS-2 and ISO 8859-1 (or a UCS-2
// string of odd length).
bool ToHost(const bacnet::AppValue& v, HostValue* out, std::string* why);

// A character string's octets as UTF-8: UTF-8 kept as it is, UCS-2 (big
// endian) and ISO 8859-1 converted; false for any other character set.
bool CharStringToUtf8(const std::string& octets, uint8_t charset, std::string* out);

// The number a value trace shows: boolean 0 or 1, the integer, the real; a
// text gives 0.
double TraceNumber(const HostValue& v);

// A host value routed to a pass tag.
struct Routed {
    uint8_t type = 0;     // host TYPE (1 is handled as 2)
    int64_t i = 0;        // TYPE 1 and 2
    double d = 0;         // TYPE 3
    std::string text;     // TYPE 5: the inline text
};

enum class WriteResult {
    Queued,          // *out holds the element
    NotQueued,       // TYPE 0 and TYPE 4: nothing to send
    BadPropType,     // prop_type 6, 8, 10-12 or above 12
    OutOfRange,      // enumerated outside 0..2^32-1, or NaN
};

// The write-queue element for a routed value by the tag's "prop_type" (its
// low 8 bits): the application tag and the value, saturating conversions,
// NaN as 0 for integers, text numbers read as the C library reads them.
WriteResult ToWire(int32_t propType, const Routed& in, bacnet::AppValue* out);

// Saturating conversions of a double (NaN gives 0).
uint64_t SaturateU64(double d);
int32_t SaturateI32(double d);
int32_t SaturateI32(int64_t v);
float SaturateFloat(double d);

}  // namespace bacvalue

#endif  // BACNET_VALUES_H
