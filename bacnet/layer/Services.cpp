// BACnet APDU headers and the encoders and decoders of the services we use.
#include "Services.h"

namespace bacnet {

namespace {

// Any write past capacity makes the whole encoding return 0, so a caller never receives the length
// of a truncated APDU.
size_t Done(const Writer& w)
{
    return w.Ok() ? w.Len() : 0;
}

// Writes 4 octets. The PDU type goes in the high nibble with every flag clear; the next octet
// carries max-segments 0 and max-APDU code 5. ParseApdu reads the same unsegmented header with
// head 4.
void ConfirmedHeader(Writer& w, uint8_t invokeId, uint8_t service)
{
    w.Byte(kPduConfirmed << 4);  // not segmented, segmented answer not accepted
    w.Byte(kMaxApduCode);        // max segments unspecified, max APDU 1476
    w.Byte(invokeId);
    w.Byte(service);
}

// Tag 0 is the object, tag 1 the property, and tag 2 the index, written only when the index is not
// kArrayAll. The ReadProperty request, its ACK and WriteProperty all share this encoding, so their
// leading fields stay identical.
void ObjectAndProperty(Writer& w, ObjectId object, uint32_t property, uint32_t index)
{
    w.ContextObjectId(0, object);
    w.ContextEnumerated(1, property);
    if (index != kArrayAll)
        w.ContextUnsigned(2, index);
}

}  // namespace

unsigned MaxApduFromCode(uint8_t code)
{
    static const unsigned kLen[] = {50, 128, 206, 480, 1024, 1476};
    return code < 6 ? kLen[code] : 0;
}

// The type sits in the high nibble. A segmented confirmed request has two extra header octets, so
// head becomes 6 and the service is read at p[head-1] = p[5]. A segmented complex ACK likewise
// uses head 5. Reject and Abort put their reason in service, and Segment-ACK leaves service 0.
// data points into p without copying. Types 8..15 return false.
bool ParseApdu(const uint8_t* p, size_t n, Apdu* out)
{
    if (n < 1)
        return false;
    Apdu a;
    a.type = p[0] >> 4;
    size_t head;
    switch (a.type) {
    case kPduConfirmed:
        a.segmented = (p[0] & 0x08) != 0;
        a.moreFollows = (p[0] & 0x04) != 0;
        a.segmentedAccepted = (p[0] & 0x02) != 0;
        head = a.segmented ? 6 : 4;
        if (n < head)
            return false;
        a.maxApduCode = p[1] & 0x0F;
        a.invokeId = p[2];
        a.service = p[head - 1];
        break;
    case kPduUnconfirmed:
        head = 2;
        if (n < head)
            return false;
        a.service = p[1];
        break;
    case kPduSimpleAck:
    case kPduError:
        head = 3;
        if (n < head)
            return false;
        a.invokeId = p[1];
        a.service = p[2];
        break;
    case kPduComplexAck:
        a.segmented = (p[0] & 0x08) != 0;
        a.moreFollows = (p[0] & 0x04) != 0;
        head = a.segmented ? 5 : 3;
        if (n < head)
            return false;
        a.invokeId = p[1];
        a.service = p[head - 1];
        break;
    case kPduSegmentAck:
        head = 4;
        if (n < head)
            return false;
        a.invokeId = p[1];
        break;
    case kPduReject:
    case kPduAbort:
        head = 3;
        if (n < head)
            return false;
        a.server = a.type == kPduAbort && (p[0] & 0x01) != 0;
        a.invokeId = p[1];
        a.service = p[2];
        break;
    default:
        return false;
    }
    a.data = p + head;
    a.len = n - head;
    *out = a;
    return true;
}

// An unranged Who-Is is 2 octets. A ranged one adds context tags 0 and 1, and any limit above
// kMaxInstance is refused before it is written.
size_t EncodeWhoIs(uint8_t* buf, size_t cap, bool ranged, uint32_t low, uint32_t high)
{
    Writer w(buf, cap);
    w.Byte(kPduUnconfirmed << 4);
    w.Byte(kSvcWhoIs);
    if (ranged) {
        if (low > kMaxInstance || high > kMaxInstance)
            return 0;
        w.ContextUnsigned(0, low);
        w.ContextUnsigned(1, high);
    }
    return Done(w);
}

size_t EncodeReadProperty(uint8_t* buf, size_t cap, uint8_t invokeId, const ReadPropertyRequest& r)
{
    Writer w(buf, cap);
    ConfirmedHeader(w, invokeId, kSvcReadProperty);
    ObjectAndProperty(w, r.object, r.property, r.index);
    return Done(w);
}

// A priority above 16 is refused before anything is written. The value is wrapped in opening and
// closing tag 3, and a priority of 0 leaves tag 4 out entirely.
size_t EncodeWriteProperty(uint8_t* buf, size_t cap, uint8_t invokeId, const WritePropertyRequest& r)
{
    if (r.priority > 16)
        return 0;
    Writer w(buf, cap);
    ConfirmedHeader(w, invokeId, kSvcWriteProperty);
    ObjectAndProperty(w, r.object, r.property, r.index);
    w.Opening(3);
    w.App(r.value);
    w.Closing(3);
    if (r.priority != 0)
        w.ContextUnsigned(4, r.priority);
    return Done(w);
}

// With cancel set, tags 2 and 3 are omitted; a request with only tags 0 and 1 is how a
// cancellation is encoded.
size_t EncodeSubscribeCov(uint8_t* buf, size_t cap, uint8_t invokeId, const SubscribeCovRequest& r)
{
    Writer w(buf, cap);
    ConfirmedHeader(w, invokeId, kSvcSubscribeCov);
    w.ContextUnsigned(0, r.processId);
    w.ContextObjectId(1, r.object);
    if (!r.cancel) {
        w.ContextBoolean(2, r.confirmed);
        w.ContextUnsigned(3, r.lifetime);
    }
    return Done(w);
}

size_t EncodeSimpleAck(uint8_t* buf, size_t cap, uint8_t invokeId, uint8_t service)
{
    Writer w(buf, cap);
    w.Byte(kPduSimpleAck << 4);
    w.Byte(invokeId);
    w.Byte(service);
    return Done(w);
}

// Echoes the request's object, property and index ahead of the value in tag 3, in the same layout
// that DecodeReadPropertyAck expects.
size_t EncodeReadPropertyAck(uint8_t* buf, size_t cap, uint8_t invokeId, const ReadPropertyRequest& r,
                             const AppValue& value)
{
    Writer w(buf, cap);
    w.Byte(kPduComplexAck << 4);
    w.Byte(invokeId);
    w.Byte(kSvcReadProperty);
    ObjectAndProperty(w, r.object, r.property, r.index);
    w.Opening(3);
    w.App(value);
    w.Closing(3);
    return Done(w);
}

// The error class and error code follow the 3-octet header as application-tagged enumerated
// values, which is the form DecodeError reads.
size_t EncodeError(uint8_t* buf, size_t cap, uint8_t invokeId, uint8_t service, uint32_t errorClass,
                   uint32_t errorCode)
{
    Writer w(buf, cap);
    w.Byte(kPduError << 4);
    w.Byte(invokeId);
    w.Byte(service);
    w.AppEnumerated(errorClass);
    w.AppEnumerated(errorCode);
    return Done(w);
}

size_t EncodeReject(uint8_t* buf, size_t cap, uint8_t invokeId, uint8_t reason)
{
    Writer w(buf, cap);
    w.Byte(kPduReject << 4);
    w.Byte(invokeId);
    w.Byte(reason);
    return Done(w);
}

// The SRV flag is the low bit of the first octet, and ParseApdu reads it back only for Abort.
size_t EncodeAbort(uint8_t* buf, size_t cap, uint8_t invokeId, uint8_t reason, bool server)
{
    Writer w(buf, cap);
    w.Byte((uint8_t)((kPduAbort << 4) | (server ? 1 : 0)));
    w.Byte(invokeId);
    w.Byte(reason);
    return Done(w);
}

// Empty service data means an unranged Who-Is and succeeds with ranged false. Otherwise both
// limits must be present, each must be at most kMaxInstance, and nothing may follow, so a request
// with only one limit fails.
bool DecodeWhoIs(const uint8_t* p, size_t n, WhoIs* out)
{
    WhoIs w;
    if (n == 0) {
        *out = w;
        return true;
    }
    Reader r(p, n);
    if (!r.ContextUnsigned32(0, &w.low) || !r.ContextUnsigned32(1, &w.high) || !r.AtEnd())
        return false;
    if (w.low > kMaxInstance || w.high > kMaxInstance)
        return false;
    w.ranged = true;
    *out = w;
    return true;
}

// Reads four application-tagged values in a fixed order: the object must be a device, segmentation
// must be 0..3, the vendor must fit in 16 bits, and nothing may follow. *out is assigned only
// after every check passes.
bool DecodeIAm(const uint8_t* p, size_t n, IAm* out)
{
    Reader r(p, n);
    ObjectId dev;
    uint64_t maxApdu, vendor;
    uint32_t seg;
    if (!r.AppObjectId(&dev) || dev.type != kObjectDevice)
        return false;
    if (!r.AppUnsigned(&maxApdu) || maxApdu > 0xFFFFFFFFu)
        return false;
    if (!r.AppEnumerated(&seg) || seg > 3)
        return false;
    if (!r.AppUnsigned(&vendor) || vendor > 0xFFFF || !r.AtEnd())
        return false;
    out->device = dev.instance;
    out->maxApdu = (uint32_t)maxApdu;
    out->segmentation = seg;
    out->vendor = (uint32_t)vendor;
    return true;
}

// The index is optional. It is detected by peeking for context tag 2, so without it q.index stays
// kArrayAll.
bool DecodeReadPropertyRequest(const uint8_t* p, size_t n, ReadPropertyRequest* out)
{
    Reader r(p, n);
    ReadPropertyRequest q;
    if (!r.ContextObjectId(0, &q.object) || !r.ContextEnumerated(1, &q.property))
        return false;
    if (r.NextIsContext(2) && !r.ContextUnsigned32(2, &q.index))
        return false;
    if (!r.AtEnd())
        return false;
    *out = q;
    return true;
}

// Returns the value as raw octets between tags 3 without decoding them. SkipElement moves over
// each element, including nested constructed ones, until closing tag 3. value points into p.
bool DecodeReadPropertyAck(const uint8_t* p, size_t n, ReadPropertyAck* out)
{
    Reader r(p, n);
    ReadPropertyAck a;
    if (!r.ContextObjectId(0, &a.object) || !r.ContextEnumerated(1, &a.property))
        return false;
    if (r.NextIsContext(2) && !r.ContextUnsigned32(2, &a.index))
        return false;
    if (!r.Opening(3))
        return false;
    size_t start = r.Pos();
    while (!r.NextIsClosing(3)) {
        if (!r.SkipElement())
            return false;  // unclosed, cut or too deep
    }
    size_t end = r.Pos();
    if (!r.Closing(3) || !r.AtEnd())
        return false;
    a.value = p + start;
    a.valueLen = end - start;
    *out = a;
    return true;
}

// Each list entry holds property tag 0, an optional index tag 1, the value in opening tag 2
// (skipped as one element) and an optional priority tag 3 in 1..16. Every entry is validated, but
// only the first kMaxCovValues are kept. For example, 40 entries give 32 values and a valueCount
// of 40.
bool DecodeCovNotification(const uint8_t* p, size_t n, CovNotification* out)
{
    Reader r(p, n);
    CovNotification c;
    ObjectId dev;
    if (!r.ContextUnsigned32(0, &c.processId) || !r.ContextObjectId(1, &dev) || dev.type != kObjectDevice ||
        !r.ContextObjectId(2, &c.object) || !r.ContextUnsigned32(3, &c.timeRemaining) || !r.Opening(4))
        return false;
    c.device = dev.instance;
    while (!r.NextIsClosing(4)) {
        CovValue v;
        if (!r.ContextEnumerated(0, &v.property))
            return false;
        if (r.NextIsContext(1) && !r.ContextUnsigned32(1, &v.index))
            return false;
        if (!r.NextIsOpening(2) || !r.SkipElement())
            return false;
        uint64_t priority;
        if (r.NextIsContext(3) && (!r.ContextUnsigned(3, &priority) || priority < 1 || priority > 16))
            return false;
        if (c.values.size() < kMaxCovValues)
            c.values.push_back(v);
        ++c.valueCount;
    }
    if (!r.Closing(4) || !r.AtEnd())
        return false;
    *out = std::move(c);
    return true;
}

// Reads only the class and code; any octets after them are ignored, unlike the other decoders,
// which require AtEnd.
bool DecodeError(const uint8_t* p, size_t n, ErrorPdu* out)
{
    Reader r(p, n);
    ErrorPdu e;
    if (!r.AppEnumerated(&e.errorClass) || !r.AppEnumerated(&e.errorCode))
        return false;
    *out = e;
    return true;
}

}  // namespace bacnet
