// BACnet tag and application-value encoding: a bounded reader and writer,
// tags of both classes, the 13 application types, skipping an element.
#ifndef BACNET_CODEC_H
#define BACNET_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace bacnet {

constexpr uint32_t kMaxInstance = 4194303;  // 22 bits; also the wildcard instance
constexpr uint32_t kMaxObjectType = 1023;   // 10 bits
constexpr uint32_t kArrayAll = 0xFFFFFFFFu; // "no array index"
constexpr int kMaxDepth = 16;               // nesting of opening tags we follow

enum AppTag : uint8_t {
    kTagNull = 0,
    kTagBoolean = 1,
    kTagUnsigned = 2,
    kTagSigned = 3,
    kTagReal = 4,
    kTagDouble = 5,
    kTagOctetString = 6,
    kTagCharString = 7,
    kTagBitString = 8,
    kTagEnumerated = 9,
    kTagDate = 10,
    kTagTime = 11,
    kTagObjectId = 12,
};

// Character sets of a character string.
enum Charset : uint8_t {
    kCharsetUtf8 = 0,
    kCharsetDbcs = 1,
    kCharsetJisX0208 = 2,
    kCharsetUcs4 = 3,
    kCharsetUcs2 = 4,
    kCharsetIso8859_1 = 5,
};

struct ObjectId {
    uint16_t type = 0;
    uint32_t instance = 0;
    bool operator==(const ObjectId& o) const { return type == o.type && instance == o.instance; }
};

// 0xFF in any field is "unspecified".
struct Date {
    uint8_t year1900 = 0xFF, month = 0xFF, day = 0xFF, weekday = 0xFF;
};
struct Time {
    uint8_t hour = 0xFF, minute = 0xFF, second = 0xFF, hundredths = 0xFF;
};

// One application-tagged value.  Only the member of its tag is meaningful.
struct AppValue {
    uint8_t tag = kTagNull;
    bool boolean = false;
    uint64_t unsignedValue = 0;  // unsigned and enumerated
    int64_t signedValue = 0;
    float real = 0;
    double dbl = 0;
    uint8_t charset = kCharsetUtf8;  // character string
    uint8_t unusedBits = 0;          // bit string: unused bits of the last octet
    std::string bytes;               // octet string, character string, bit string octets
    Date date;
    Time time;
    ObjectId object;
};

AppValue MakeNull();
AppValue MakeBoolean(bool v);
AppValue MakeUnsigned(uint64_t v);
AppValue MakeSigned(int64_t v);
AppValue MakeReal(float v);
AppValue MakeDouble(double v);
AppValue MakeEnumerated(uint32_t v);
AppValue MakeCharString(const std::string& s, uint8_t charset = kCharsetUtf8);
AppValue MakeObjectId(uint16_t type, uint32_t instance);

// A decoded tag header.
struct Tag {
    uint8_t number = 0;   // 0..254
    bool context = false;
    bool opening = false;
    bool closing = false;
    uint32_t lvt = 0;     // content length; the value of an application boolean
    size_t headerLen = 0; // octets of the header
    // Content octets that follow the header.
    uint32_t ContentLen() const { return (!context && number == kTagBoolean) || opening || closing ? 0 : lvt; }
};

// Reads from a span; every read is checked against its end.  A failed read
// leaves the position where it was and returns false.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    size_t Pos() const { return pos_; }
    size_t Remaining() const { return n_ - pos_; }
    bool AtEnd() const { return pos_ >= n_; }
    const uint8_t* Here() const { return p_ + pos_; }

    bool Byte(uint8_t* v);
    bool U16(uint16_t* v);
    bool Bytes(size_t n, const uint8_t** out);
    bool Skip(size_t n);

    // Tag header; its content (for non-boolean application tags and for
    // primitive context tags) must fit in what remains, else false.
    bool PeekTag(Tag* t) const;
    bool ReadTag(Tag* t);
    bool NextIsOpening(uint8_t number) const;
    bool NextIsClosing(uint8_t number) const;
    bool NextIsContext(uint8_t number) const;
    bool Opening(uint8_t number);
    bool Closing(uint8_t number);

    // Context-tagged primitives with the given tag number.
    bool ContextUnsigned(uint8_t number, uint64_t* v);
    bool ContextUnsigned32(uint8_t number, uint32_t* v);
    bool ContextEnumerated(uint8_t number, uint32_t* v);
    bool ContextObjectId(uint8_t number, ObjectId* v);
    bool ContextBoolean(uint8_t number, bool* v);

    // Application-tagged values.
    bool App(AppValue* v);
    bool AppUnsigned(uint64_t* v);
    bool AppEnumerated(uint32_t* v);
    bool AppObjectId(ObjectId* v);

    // Skips one element: a primitive, or an opening tag with everything up to
    // its matching closing tag (at most kMaxDepth levels).
    bool SkipElement();

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// Writes into a fixed buffer.  Any overflow or refused value clears Ok() and
// later writes do nothing.
class Writer {
public:
    Writer(uint8_t* buf, size_t cap) : b_(buf), cap_(cap) {}
    bool Ok() const { return ok_; }
    size_t Len() const { return len_; }
    const uint8_t* Data() const { return b_; }
    void Fail() { ok_ = false; }

    void Byte(uint8_t v);
    void U16(uint16_t v);
    void U32(uint32_t v);
    void Bytes(const void* p, size_t n);
    // Overwrites two octets already written (a length field).
    void PutU16At(size_t pos, uint16_t v);

    void TagHeader(uint8_t number, bool context, uint32_t len);
    void Opening(uint8_t number);
    void Closing(uint8_t number);

    void ContextUnsigned(uint8_t number, uint64_t v);
    void ContextEnumerated(uint8_t number, uint32_t v);
    void ContextObjectId(uint8_t number, ObjectId v);
    void ContextBoolean(uint8_t number, bool v);

    void App(const AppValue& v);
    void AppUnsigned(uint64_t v);
    void AppEnumerated(uint32_t v);
    void AppObjectId(ObjectId v);
    void AppCharString(const std::string& s, uint8_t charset = kCharsetUtf8);

private:
    bool Room(size_t n);
    uint8_t* b_;
    size_t cap_;
    size_t len_ = 0;
    bool ok_ = true;
};

// Span forms: a length above 0, or -1; never 0.
int DecodeTag(const uint8_t* p, size_t n, Tag* t);
int DecodeAppValue(const uint8_t* p, size_t n, AppValue* v);
int SkipElement(const uint8_t* p, size_t n);
// Octets written into buf, or -1 when it does not fit or the value is refused.
int EncodeAppValue(const AppValue& v, uint8_t* buf, size_t cap);

// Object identifier packing; false for a type above 1023 or an instance above
// 4194303.
bool PackObjectId(ObjectId id, uint32_t* out);
ObjectId UnpackObjectId(uint32_t v);

}  // namespace bacnet

#endif
