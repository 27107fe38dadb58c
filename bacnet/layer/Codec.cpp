// BACnet tag and application-value encoding: bounded reader and writer.
#include "Codec.h"

#include <string.h>

namespace bacnet {

AppValue MakeNull()
{
    return AppValue{};
}

AppValue MakeBoolean(bool v)
{
    AppValue a;
    a.tag = kTagBoolean;
    a.boolean = v;
    return a;
}

AppValue MakeUnsigned(uint64_t v)
{
    AppValue a;
    a.tag = kTagUnsigned;
    a.unsignedValue = v;
    return a;
}

AppValue MakeSigned(int64_t v)
{
    AppValue a;
    a.tag = kTagSigned;
    a.signedValue = v;
    return a;
}

AppValue MakeReal(float v)
{
    AppValue a;
    a.tag = kTagReal;
    a.real = v;
    return a;
}

AppValue MakeDouble(double v)
{
    AppValue a;
    a.tag = kTagDouble;
    a.dbl = v;
    return a;
}

// Enumerated values are kept in unsignedValue, the same field as unsigned ones.
AppValue MakeEnumerated(uint32_t v)
{
    AppValue a;
    a.tag = kTagEnumerated;
    a.unsignedValue = v;
    return a;
}

AppValue MakeCharString(const std::string& s, uint8_t charset)
{
    AppValue a;
    a.tag = kTagCharString;
    a.charset = charset;
    a.bytes = s;
    return a;
}

AppValue MakeObjectId(uint16_t type, uint32_t instance)
{
    AppValue a;
    a.tag = kTagObjectId;
    a.object.type = type;
    a.object.instance = instance;
    return a;
}

// The type goes in the top 10 bits and the instance in the low 22: type 8, instance 1001 gives
// (8<<22)|1001 = 0x020003E9. A type or instance above its maximum returns false and leaves out
// untouched.
bool PackObjectId(ObjectId id, uint32_t* out)
{
    if (id.type > kMaxObjectType || id.instance > kMaxInstance)
        return false;
    *out = ((uint32_t)id.type << 22) | id.instance;
    return true;
}

// The inverse of PackObjectId; the type is taken from the top 10 bits and is not checked against
// kMaxObjectType.
ObjectId UnpackObjectId(uint32_t v)
{
    ObjectId id;
    id.type = (uint16_t)(v >> 22);
    id.instance = v & kMaxInstance;
    return id;
}

namespace {

// Callers pass n of at most 8, so no octet is shifted out of the 64-bit result.
uint64_t BigEndian(const uint8_t* c, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | c[i];
    return v;
}

// Octets of the shortest unsigned form (1..8).
int UnsignedLen(uint64_t v)
{
    // Zero still takes one octet; 255 takes 1 and 256 takes 2.
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0)
        ++n;
    return n;
}

// Octets of the shortest two's-complement form (1..8).
int SignedLen(int64_t v)
{
    // n is the first width whose two's-complement range holds v: -128 takes 1 octet, 128 takes 2,
    // because the limit for one octet is 128.
    for (int n = 1; n < 8; ++n) {
        int64_t lim = (int64_t)1 << (8 * n - 1);
        if (v >= -lim && v < lim)
            return n;
    }
    return 8;
}

}  // namespace

// ---- Reader ----------------------------------------------------------------

bool Reader::Byte(uint8_t* v)
{
    // Each Reader primitive checks Remaining first and leaves pos_ unmoved when it fails.
    if (Remaining() < 1)
        return false;
    *v = p_[pos_++];
    return true;
}

bool Reader::U16(uint16_t* v)
{
    if (Remaining() < 2)
        return false;
    *v = (uint16_t)((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
}

bool Reader::Bytes(size_t n, const uint8_t** out)
{
    if (Remaining() < n)
        return false;
    *out = p_ + pos_;
    pos_ += n;
    return true;
}

bool Reader::Skip(size_t n)
{
    if (Remaining() < n)
        return false;
    pos_ += n;
    return true;
}

// Reads one tag header at pos_ without moving it: the tag number is the high nibble (15 means the
// next octet holds it, and 255 there is refused), bit 3 marks a context tag, and the low three
// bits are the length, value or type.
bool Reader::PeekTag(Tag* out) const
{
    size_t i = pos_;
    if (i >= n_)
        return false;
    uint8_t o = p_[i++];
    Tag t;
    t.number = o >> 4;
    t.context = (o & 0x08) != 0;
    uint8_t lvt = o & 0x07;
    if (t.number == 15) {
        if (i >= n_ || p_[i] == 255)  // 255 is reserved
            return false;
        t.number = p_[i++];
    }
    if (t.context) {
        // A context tag with 6 or 7 opens or closes a constructed value and has no content, so
        // only its header length is set.
        if (lvt == 6 || lvt == 7) {
            t.opening = lvt == 6;
            t.closing = lvt == 7;
            t.headerLen = i - pos_;
            *out = t;
            return true;
        }
    } else {
        // Application tags cannot open or close, so 6 and 7 are refused, as are tag numbers above
        // the object identifier.
        if (lvt > 5 || t.number > kTagObjectId)
            return false;
        // An application boolean carries its value in the low three bits and has no content
        // octets, so only 0 and 1 are allowed.
        if (t.number == kTagBoolean) {
            if (lvt > 1)
                return false;
            t.lvt = lvt;
            t.headerLen = i - pos_;
            *out = t;
            return true;
        }
    }
    uint32_t len = lvt;
    // A 5 means the length follows: one octet below 254 is the length itself, 254 announces two
    // octets and 255 four. Example: 0x75 0x0A is application tag 7 with 10 content octets.
    if (lvt == 5) {
        if (i >= n_)
            return false;
        uint8_t e = p_[i++];
        if (e < 254) {
            len = e;
        } else {
            size_t w = e == 254 ? 2 : 4;
            if (n_ - i < w)
                return false;
            len = (uint32_t)BigEndian(p_ + i, w);
            i += w;
        }
    }
    // Content that runs past the buffer is refused here, so every caller may read t.lvt content
    // octets without a bounds check of its own.
    if (len > n_ - i)
        return false;
    t.lvt = len;
    t.headerLen = i - pos_;
    *out = t;
    return true;
}

bool Reader::ReadTag(Tag* t)
{
    if (!PeekTag(t))
        return false;
    // Only the header is consumed; the content is left for the caller.
    pos_ += t->headerLen;
    return true;
}

bool Reader::NextIsOpening(uint8_t number) const
{
    Tag t;
    return PeekTag(&t) && t.opening && t.number == number;
}

bool Reader::NextIsClosing(uint8_t number) const
{
    Tag t;
    return PeekTag(&t) && t.closing && t.number == number;
}

bool Reader::NextIsContext(uint8_t number) const
{
    Tag t;
    return PeekTag(&t) && t.context && !t.opening && !t.closing && t.number == number;
}

bool Reader::Opening(uint8_t number)
{
    Tag t;
    if (!PeekTag(&t) || !t.opening || t.number != number)
        return false;
    pos_ += t.headerLen;
    return true;
}

bool Reader::Closing(uint8_t number)
{
    Tag t;
    if (!PeekTag(&t) || !t.closing || t.number != number)
        return false;
    pos_ += t.headerLen;
    return true;
}

bool Reader::ContextUnsigned(uint8_t number, uint64_t* v)
{
    Tag t;
    if (!PeekTag(&t) || !t.context || t.opening || t.closing || t.number != number)
        return false;
    // A context unsigned must have 1 to 8 content octets; a zero-length or longer one is refused
    // and the reader does not move.
    if (t.lvt < 1 || t.lvt > 8)
        return false;
    *v = BigEndian(p_ + pos_ + t.headerLen, t.lvt);
    pos_ += t.headerLen + t.lvt;
    return true;
}

bool Reader::ContextUnsigned32(uint8_t number, uint32_t* v)
{
    size_t save = pos_;
    uint64_t u;
    if (!ContextUnsigned(number, &u))
        return false;
    // ContextUnsigned has already advanced, so the reader is put back when the value needs more
    // than 32 bits.
    if (u > 0xFFFFFFFFu) {
        pos_ = save;
        return false;
    }
    *v = (uint32_t)u;
    return true;
}

bool Reader::ContextEnumerated(uint8_t number, uint32_t* v)
{
    Tag t;
    if (!PeekTag(&t) || !t.context || t.opening || t.closing || t.number != number)
        return false;
    // A context enumerated takes 1 to 4 octets, so its value always fits 32 bits.
    if (t.lvt < 1 || t.lvt > 4)
        return false;
    *v = (uint32_t)BigEndian(p_ + pos_ + t.headerLen, t.lvt);
    pos_ += t.headerLen + t.lvt;
    return true;
}

bool Reader::ContextObjectId(uint8_t number, ObjectId* v)
{
    Tag t;
    if (!PeekTag(&t) || !t.context || t.opening || t.closing || t.number != number || t.lvt != 4)
        return false;
    *v = UnpackObjectId((uint32_t)BigEndian(p_ + pos_ + t.headerLen, 4));
    pos_ += t.headerLen + 4;
    return true;
}

bool Reader::ContextBoolean(uint8_t number, bool* v)
{
    Tag t;
    // A context boolean needs exactly one content octet, and that octet must be 0 or 1.
    if (!PeekTag(&t) || !t.context || t.opening || t.closing || t.number != number || t.lvt != 1)
        return false;
    uint8_t c = p_[pos_ + t.headerLen];
    if (c > 1)
        return false;
    *v = c == 1;
    pos_ += t.headerLen + 1;
    return true;
}

// Decodes one application value. pos_ moves only after the content has passed every check, so a
// refused value leaves the reader where it was.
bool Reader::App(AppValue* out)
{
    Tag t;
    if (!PeekTag(&t) || t.context)
        return false;
    const uint8_t* c = p_ + pos_ + t.headerLen;
    uint32_t len = t.ContentLen();
    AppValue v;
    v.tag = t.number;
    switch (t.number) {
    case kTagNull:
        if (len != 0)
            return false;
        break;
    case kTagBoolean:
        v.boolean = t.lvt == 1;
        break;
    case kTagUnsigned:
        if (len < 1 || len > 8)
            return false;
        v.unsignedValue = BigEndian(c, len);
        break;
    case kTagSigned: {
        if (len < 1 || len > 8)
            return false;
        // The value is sign-extended from its first octet: 0xFF gives -1, while 0x00 0x80 gives
        // 128.
        uint64_t u = (c[0] & 0x80) ? ~(uint64_t)0 : 0;
        for (uint32_t i = 0; i < len; ++i)
            u = (u << 8) | c[i];
        v.signedValue = (int64_t)u;
        break;
    }
    case kTagReal: {
        if (len != 4)
            return false;
        // The four octets are read big endian and their bits copied into the float, so the host's
        // byte order does not matter.
        uint32_t bits = (uint32_t)BigEndian(c, 4);
        memcpy(&v.real, &bits, 4);
        break;
    }
    case kTagDouble: {
        if (len != 8)
            return false;
        uint64_t bits = BigEndian(c, 8);
        memcpy(&v.dbl, &bits, 8);
        break;
    }
    case kTagOctetString:
        v.bytes.assign((const char*)c, len);
        break;
    // The first content octet is the character set and the rest is the text, so an empty content
    // is refused.
    case kTagCharString:
        if (len < 1)
            return false;
        v.charset = c[0];
        v.bytes.assign((const char*)c + 1, len - 1);
        break;
    case kTagBitString:
        // The first octet counts the unused bits of the last octet (0..7); a bit string with no
        // data octets must say 0.
        if (len < 1 || c[0] > 7 || (len == 1 && c[0] != 0))
            return false;
        v.unusedBits = c[0];
        v.bytes.assign((const char*)c + 1, len - 1);
        break;
    case kTagEnumerated:
        if (len < 1 || len > 4)
            return false;
        v.unsignedValue = BigEndian(c, len);
        break;
    case kTagDate:
        if (len != 4)
            return false;
        v.date = Date{c[0], c[1], c[2], c[3]};
        break;
    case kTagTime:
        if (len != 4)
            return false;
        v.time = Time{c[0], c[1], c[2], c[3]};
        break;
    case kTagObjectId:
        if (len != 4)
            return false;
        v.object = UnpackObjectId((uint32_t)BigEndian(c, 4));
        break;
    default:
        return false;
    }
    pos_ += t.headerLen + len;
    *out = std::move(v);
    return true;
}

bool Reader::AppUnsigned(uint64_t* v)
{
    size_t save = pos_;
    AppValue a;
    if (!App(&a))
        return false;
    // When App decodes a value of another kind, it has already moved past it, so pos_ is restored.
    // AppEnumerated and AppObjectId below do the same.
    if (a.tag != kTagUnsigned) {
        pos_ = save;
        return false;
    }
    *v = a.unsignedValue;
    return true;
}

bool Reader::AppEnumerated(uint32_t* v)
{
    size_t save = pos_;
    AppValue a;
    if (!App(&a))
        return false;
    if (a.tag != kTagEnumerated) {
        pos_ = save;
        return false;
    }
    *v = (uint32_t)a.unsignedValue;
    return true;
}

bool Reader::AppObjectId(ObjectId* v)
{
    size_t save = pos_;
    AppValue a;
    if (!App(&a))
        return false;
    if (a.tag != kTagObjectId) {
        pos_ = save;
        return false;
    }
    *v = a.object;
    return true;
}

// Skips one whole element: a primitive tag with its content, or an opening tag through its
// matching closing tag, at most kMaxDepth deep; any failure puts pos_ back. Example: 0x3E 0x21
// 0x05 0x3F (open 3, unsigned 5, close 3) skips four octets.
bool Reader::SkipElement()
{
    size_t save = pos_;
    uint8_t open[kMaxDepth];
    int depth = 0;
    do {
        Tag t;
        if (!PeekTag(&t)) {
            pos_ = save;
            return false;
        }
        pos_ += t.headerLen;
        if (t.opening) {
            if (depth == kMaxDepth) {
                pos_ = save;
                return false;
            }
            open[depth++] = t.number;
        } else if (t.closing) {
            // A closing tag with no opening before it, or one whose number differs from the last
            // opening, fails the whole skip.
            if (depth == 0 || open[depth - 1] != t.number) {
                pos_ = save;
                return false;
            }
            --depth;
        } else {
            pos_ += t.ContentLen();  // checked against the end by PeekTag
        }
    } while (depth > 0);
    return true;
}

// ---- Writer ----------------------------------------------------------------

bool Writer::Room(size_t n)
{
    // A failure is sticky: once ok_ is false, every later write is dropped, so a caller only needs
    // to check Ok at the end. Comparing cap_ - len_ with n avoids an overflowing sum.
    if (!ok_ || cap_ - len_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

void Writer::Byte(uint8_t v)
{
    if (Room(1))
        b_[len_++] = v;
}

void Writer::U16(uint16_t v)
{
    Byte((uint8_t)(v >> 8));
    Byte((uint8_t)v);
}

void Writer::U32(uint32_t v)
{
    U16((uint16_t)(v >> 16));
    U16((uint16_t)v);
}

void Writer::Bytes(const void* p, size_t n)
{
    if (n && Room(n)) {
        memcpy(b_ + len_, p, n);
        len_ += n;
    }
}

// Overwrites two octets already written, such as a length filled in after its body; a position
// past the written length fails.
void Writer::PutU16At(size_t pos, uint16_t v)
{
    if (!ok_ || pos + 2 > len_) {
        ok_ = false;
        return;
    }
    b_[pos] = (uint8_t)(v >> 8);
    b_[pos + 1] = (uint8_t)v;
}

// A number below 15 goes in the high nibble; otherwise the nibble is 15 and the number follows. A
// length up to 4 goes in the low bits; otherwise 5 is written and the length follows in 1, 1+2 or
// 1+4 octets. Examples: context tag 1 of length 2 gives 0x1A; length 300 gives 5 followed by 0xFE
// 0x01 0x2C.
void Writer::TagHeader(uint8_t number, bool context, uint32_t len)
{
    if (number == 255) {
        ok_ = false;
        return;
    }
    uint8_t first = context ? 0x08 : 0x00;
    first |= number < 15 ? (uint8_t)(number << 4) : 0xF0;
    first |= len <= 4 ? (uint8_t)len : 5;
    Byte(first);
    if (number >= 15)
        Byte(number);
    if (len > 4) {
        if (len <= 253) {
            Byte((uint8_t)len);
        } else if (len <= 0xFFFF) {
            Byte(254);
            U16((uint16_t)len);
        } else {
            Byte(255);
            U32(len);
        }
    }
}

void Writer::Opening(uint8_t number)
{
    if (number == 255) {
        ok_ = false;
        return;
    }
    // 0x0E is the context bit with 6 for an opening tag: opening tag 3 is 0x3E. Closing below uses
    // 7, so closing tag 3 is 0x3F.
    Byte((uint8_t)((number < 15 ? number << 4 : 0xF0) | 0x0E));
    if (number >= 15)
        Byte(number);
}

void Writer::Closing(uint8_t number)
{
    if (number == 255) {
        ok_ = false;
        return;
    }
    Byte((uint8_t)((number < 15 ? number << 4 : 0xF0) | 0x0F));
    if (number >= 15)
        Byte(number);
}

namespace {

void PutBigEndian(Writer& w, uint64_t v, int n)
{
    // Writes the low n octets of v, most significant first.
    for (int i = n - 1; i >= 0; --i)
        w.Byte((uint8_t)(v >> (8 * i)));
}

}  // namespace

void Writer::ContextUnsigned(uint8_t number, uint64_t v)
{
    int n = UnsignedLen(v);
    TagHeader(number, true, (uint32_t)n);
    PutBigEndian(*this, v, n);
}

void Writer::ContextEnumerated(uint8_t number, uint32_t v)
{
    // A context enumerated uses the same shortest unsigned form, so 0 still takes one octet.
    ContextUnsigned(number, v);
}

void Writer::ContextObjectId(uint8_t number, ObjectId v)
{
    uint32_t packed;
    // An object identifier that cannot be packed fails the writer without writing a header.
    if (!PackObjectId(v, &packed)) {
        ok_ = false;
        return;
    }
    TagHeader(number, true, 4);
    U32(packed);
}

void Writer::ContextBoolean(uint8_t number, bool v)
{
    TagHeader(number, true, 1);
    Byte(v ? 1 : 0);
}

void Writer::AppUnsigned(uint64_t v)
{
    App(MakeUnsigned(v));
}

void Writer::AppEnumerated(uint32_t v)
{
    App(MakeEnumerated(v));
}

void Writer::AppObjectId(ObjectId v)
{
    App(MakeObjectId(v.type, v.instance));
}

void Writer::AppCharString(const std::string& s, uint8_t charset)
{
    App(MakeCharString(s, charset));
}

void Writer::App(const AppValue& v)
{
    switch (v.tag) {
    case kTagNull:
        TagHeader(kTagNull, false, 0);
        break;
    case kTagBoolean:
        // The value sits in the header's low bit with no content: 0x11 is true and 0x10 is false.
        Byte(v.boolean ? 0x11 : 0x10);
        break;
    case kTagUnsigned:
    case kTagEnumerated: {
        // An enumerated value must fit 32 bits, since Reader::App refuses more than 4 octets.
        if (v.tag == kTagEnumerated && v.unsignedValue > 0xFFFFFFFFu) {
            ok_ = false;
            return;
        }
        int n = UnsignedLen(v.unsignedValue);
        TagHeader(v.tag, false, (uint32_t)n);
        PutBigEndian(*this, v.unsignedValue, n);
        break;
    }
    case kTagSigned: {
        int n = SignedLen(v.signedValue);
        TagHeader(kTagSigned, false, (uint32_t)n);
        // The low n octets of the two's complement are written: -1 gives 0x31 0xFF.
        PutBigEndian(*this, (uint64_t)v.signedValue, n);
        break;
    }
    case kTagReal: {
        uint32_t bits;
        memcpy(&bits, &v.real, 4);
        TagHeader(kTagReal, false, 4);
        U32(bits);
        break;
    }
    case kTagDouble: {
        uint64_t bits;
        memcpy(&bits, &v.dbl, 8);
        TagHeader(kTagDouble, false, 8);
        PutBigEndian(*this, bits, 8);
        break;
    }
    case kTagOctetString:
        // The limit keeps the length within 32 bits; for character and bit strings it also leaves
        // room for the extra first octet.
        if (v.bytes.size() > 0xFFFFFFFEu) {
            ok_ = false;
            return;
        }
        TagHeader(kTagOctetString, false, (uint32_t)v.bytes.size());
        Bytes(v.bytes.data(), v.bytes.size());
        break;
    case kTagCharString:
        if (v.bytes.size() > 0xFFFFFFFEu) {
            ok_ = false;
            return;
        }
        TagHeader(kTagCharString, false, (uint32_t)v.bytes.size() + 1);
        Byte(v.charset);
        Bytes(v.bytes.data(), v.bytes.size());
        break;
    case kTagBitString:
        // The same rules Reader::App checks: at most 7 unused bits, and none when there are no
        // data octets.
        if (v.unusedBits > 7 || (v.bytes.empty() && v.unusedBits != 0) || v.bytes.size() > 0xFFFFFFFEu) {
            ok_ = false;
            return;
        }
        TagHeader(kTagBitString, false, (uint32_t)v.bytes.size() + 1);
        Byte(v.unusedBits);
        Bytes(v.bytes.data(), v.bytes.size());
        break;
    case kTagDate:
        TagHeader(kTagDate, false, 4);
        Byte(v.date.year1900);
        Byte(v.date.month);
        Byte(v.date.day);
        Byte(v.date.weekday);
        break;
    case kTagTime:
        TagHeader(kTagTime, false, 4);
        Byte(v.time.hour);
        Byte(v.time.minute);
        Byte(v.time.second);
        Byte(v.time.hundredths);
        break;
    case kTagObjectId: {
        uint32_t packed;
        if (!PackObjectId(v.object, &packed)) {
            ok_ = false;
            return;
        }
        TagHeader(kTagObjectId, false, 4);
        U32(packed);
        break;
    }
    // An unknown tag fails the writer and writes nothing.
    default:
        ok_ = false;
        break;
    }
}

// ---- span forms --------------------------------------------------------------

int DecodeTag(const uint8_t* p, size_t n, Tag* t)
{
    // Returns the header length only, or -1; the content is not checked beyond its fitting in n.
    Reader r(p, n);
    if (!r.PeekTag(t))
        return -1;
    return (int)t->headerLen;
}

int DecodeAppValue(const uint8_t* p, size_t n, AppValue* v)
{
    Reader r(p, n);
    if (!r.App(v))
        return -1;
    // Returns how many octets the value took, header and content together.
    return (int)r.Pos();
}

int SkipElement(const uint8_t* p, size_t n)
{
    Reader r(p, n);
    if (!r.SkipElement())
        return -1;
    return (int)r.Pos();
}

int EncodeAppValue(const AppValue& v, uint8_t* buf, size_t cap)
{
    Writer w(buf, cap);
    w.App(v);
    // -1 when the value is invalid, does not fit cap, or is too long for an int result; otherwise
    // the number of octets written.
    if (!w.Ok() || w.Len() > 0x7FFFFFFF)
        return -1;
    return (int)w.Len();
}

}  // namespace bacnet
