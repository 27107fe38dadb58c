// Helpers of the shared protocol-object operations (ProtoObject.h).
#include "ProtoObject.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace kvoshared {

std::string DriverAddress(const kvoDriver* drv)
{
    const char* a = drv->u.address;
    return std::string(a, strnlen(a, KVO_DRV_ADDRESS));
}

namespace {

bool PropGetRaw(kvoSrvInterface* srv, kvoPropHandle h, const char* key, kvoPropValue* v)
{
    memset(v, 0, sizeof *v);
    if (!srv || !srv->PropGet)
        return false;
    return srv->PropGet(h, key, v) != 0;
}

// Text of a property value, bounded by its length and its terminator.
std::string PropTextOf(const kvoPropValue& v)
{
    const char* p = v.value.text.ptr;
    uint32_t len = v.value.text.len;
    if (!p || len == 0)
        return std::string();
    return std::string(p, strnlen(p, len));
}

// A decimal number from a text: blanks, sign, digits; false without a digit or
// outside 32 bits.
bool ParseDecimal(const std::string& s, int32_t* out)
{
    const char* b = s.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(b, &end, 10);
    if (end == b || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// A serial setting: an integer, or a text read as a decimal number.  Absent,
// empty text or another type gives def; a text without a number is no
// allowed value (-1 after mapping).
int32_t SerialSetting(kvoSrvInterface* srv, kvoPropHandle h, const char* key, int32_t def, bool* given)
{
    *given = false;
    kvoPropValue v;
    if (!PropGetRaw(srv, h, key, &v))
        return def;
    if (v.type == KVO_PROP_INT) {
        *given = true;
        return v.value.i;
    }
    if (v.type == KVO_PROP_TEXT) {
        std::string t = PropTextOf(v);
        if (t.empty())
            return def;
        *given = true;
        int32_t n = 0;
        if (!ParseDecimal(t, &n))
            return INT32_MIN;  // maps to -1
        return n;
    }
    return def;
}

}  // namespace

bool WriteFailed(kvoSrvInterface* srv, kvoDriver* drv, const uint8_t* bytes, int count)
{
    if (count <= 0)
        return false;
    if (!drv || !(kvoDriverState(drv) & KVO_DRV_WRITE))
        return true;
    return srv->DriverWrite(drv, bytes, count, 0) != count;
}

bool PropGetInt(kvoSrvInterface* srv, kvoPropHandle h, const char* key, int32_t* out)
{
    kvoPropValue v;
    if (!PropGetRaw(srv, h, key, &v) || v.type != KVO_PROP_INT)
        return false;
    *out = v.value.i;
    return true;
}

bool PropGetBool(kvoSrvInterface* srv, kvoPropHandle h, const char* key, uint8_t* out)
{
    kvoPropValue v;
    if (!PropGetRaw(srv, h, key, &v) || v.type != KVO_PROP_BOOL)
        return false;
    *out = v.value.b ? 1 : 0;
    return true;
}

bool PropGetText(kvoSrvInterface* srv, kvoPropHandle h, const char* key, std::string* out)
{
    kvoPropValue v;
    if (!PropGetRaw(srv, h, key, &v) || v.type != KVO_PROP_TEXT)
        return false;
    *out = PropTextOf(v);
    return true;
}

kvoNode* LineNode(const kvoLine* line)
{
    if (!line || !line->group)
        return nullptr;
    return line->group->node;
}

kvoTag* LineTag(kvoSrvInterface* srv, kvoLine* line, uint32_t id)
{
    kvoNode* node = LineNode(line);
    if (!node || !srv->TagFind)
        return nullptr;
    for (kvoTag* tag = srv->TagFind(node, id); tag; tag = tag->next)
        if (tag->line == line)
            return tag;
    return nullptr;
}

void AnswerCommandTag(CCommPrgBase* prg, CDevScr* scr, kvoTag* tag, uint8_t code, bool ack)
{
    if (tag->kind != KVO_CMD_PASS) {
        scr->AddToScrF(KVO_TRACE_ERROR, "PuTuAckNack. Необрабатываемый тип тега:%d/%d", static_cast<int>(tag->id),
                       static_cast<int>(tag->kind));
        return;
    }
    prg->AnswerCommand(tag, code, ack);
}

void AnswerCommand(CCommPrgBase* prg, CDevScr* scr, uint32_t tagId, uint8_t code, bool ack)
{
    kvoTag* tag = prg->FindLineTag(tagId);
    if (!tag) {
        scr->AddToScrF(KVO_TRACE_ERROR, "PuTuAckNack. Тег:%d == NULL", static_cast<int>(tagId));
        return;
    }
    AnswerCommandTag(prg, scr, tag, code, ack);
}

bool NodeTraceInfo(const kvoNode* node)
{
    if (!node)
        return false;
    return kvoLoad32(node, offsetof(kvoNode, traceLevel)) >= KVO_TRACE_INFO ||
           kvoLoad32(node, offsetof(kvoNode, traceLevel2)) >= KVO_TRACE_INFO;
}

int32_t SerialBaud(kvoSrvInterface* srv, kvoPropHandle h)
{
    bool given;
    int32_t v = SerialSetting(srv, h, "baudRate", 19200, &given);
    switch (v) {
    case 1200: case 2400: case 4800: case 9600: case 19200: case 38400: case 57600: case 115200:
        return v;
    default:
        return -1;
    }
}

int32_t SerialDataBits(kvoSrvInterface* srv, kvoPropHandle h)
{
    bool given;
    int32_t v = SerialSetting(srv, h, "dataBits", 8, &given);
    return v >= 5 && v <= 8 ? v : -1;
}

int32_t SerialParity(kvoSrvInterface* srv, kvoPropHandle h)
{
    bool given;
    static const int32_t kMap[] = {0, 3, 2, 5, 4};
    int32_t v = SerialSetting(srv, h, "parity", 0, &given);
    return v >= 0 && v <= 4 ? kMap[v] : -1;
}

int32_t SerialStopBits(kvoSrvInterface* srv, kvoPropHandle h)
{
    bool given;
    static const int32_t kMap[] = {1, 3, 2};
    int32_t v = SerialSetting(srv, h, "stopBits", 0, &given);
    return v >= 0 && v <= 2 ? kMap[v] : -1;
}

void SerialPortName(kvoSrvInterface* srv, kvoPropHandle h, char* out, size_t size)
{
    kvoPropValue v;
    if (PropGetRaw(srv, h, "portNumber", &v)) {
        if (v.type == KVO_PROP_TEXT) {
            std::string t = PropTextOf(v);
            if (t.size() >= size || t.empty()) {
                // cut, it could name another device; empty, it names none: no
                // name, so nothing is opened
                memset(out, 0, size);
                return;
            }
            CopyBounded(out, size, t.data(), t.size());
            return;
        } else if (v.type == KVO_PROP_INT) {
            snprintf(out, size, "/dev/ttyO%d", v.value.i);
            return;
        }
    }
    CopyBounded(out, size, "COM1", 4);
}

bool SecondsToMs(int64_t seconds, int64_t maxMs, int64_t* outMs)
{
    // both factors fit 32 bits, so the 64-bit product cannot overflow
    int64_t ms = seconds * 1000;
    if (ms > maxMs || ms < -maxMs)
        return false;
    *outMs = ms;
    return true;
}

bool TraceWrongType(kvoSrvInterface* srv, kvoPropHandle h, const char* key, uint32_t want, CDevScr* scr,
                    const std::string& source)
{
    kvoPropValue v;
    if (!PropGetRaw(srv, h, key, &v) || v.type == want)
        return false;
    scr->AddToScrF(KVO_TRACE_ERROR, "%s. Неверный тип ключа %s. Значение не изменено", source.c_str(), key);
    return true;
}

namespace {

enum : unsigned { kIntType = 1u << KVO_PROP_INT, kTextType = 1u << KVO_PROP_TEXT };
// The keys the transport creation reads, with the types and integers it takes.
const struct {
    const char* key;
    unsigned types;     // the property types the reader takes
    int64_t lo, hi;     // of an integer
    bool tcp;           // read by a line with TCP transports only as well
} kTransportKeys[] = {
    {"driver", kTextType, 0, 0, true},
    {"IPaddress", kTextType, 0, 0, true},
    {"port", kIntType, 0, 65535, true},
    {"portLocal", kIntType, 0, 65535, false},
    {"portNumber", kIntType | kTextType, INT32_MIN, INT32_MAX, false},
    {"baudRate", kIntType | kTextType, INT32_MIN, INT32_MAX, false},
    {"dataBits", kIntType | kTextType, INT32_MIN, INT32_MAX, false},
    {"parity", kIntType | kTextType, INT32_MIN, INT32_MAX, false},
    {"stopBits", kIntType | kTextType, INT32_MIN, INT32_MAX, false},
    {"portCfg", kIntType, 0, 65535, false},
    {"timeoutCfg", kIntType, 0, UINT32_MAX / 1000, false},
};

}  // namespace

std::vector<const char*> TransportKeyNames(bool tcpOnly)
{
    std::vector<const char*> names;
    for (const auto& k : kTransportKeys)
        if (k.tcp || !tcpOnly)
            names.push_back(k.key);
    return names;
}

void CheckTransportKeys(kvoSrvInterface* srv, kvoPropHandle h, CDevScr* scr, const std::string& source,
                        bool tcpOnly)
{
    for (const auto& k : kTransportKeys) {
        if (tcpOnly && !k.tcp)
            continue;
        kvoPropValue v;
        if (!PropGetRaw(srv, h, k.key, &v))
            continue;
        if (v.type > KVO_PROP_TEXT || !(k.types & (1u << v.type))) {
            scr->AddToScrF(KVO_TRACE_ERROR, "%s. Неверный тип ключа %s. Значение не изменено", source.c_str(), k.key);
            continue;
        }
        if (v.type == KVO_PROP_INT && (v.value.i < k.lo || v.value.i > k.hi)) {
            scr->AddToScrF(KVO_TRACE_ERROR, "%s. Недопустимое значение %s=%d. Значение не изменено", source.c_str(),
                           k.key, v.value.i);
            continue;
        }
        if (v.type == KVO_PROP_TEXT && strcmp(k.key, "portNumber") == 0 && PropTextOf(v).empty()) {
            scr->AddToScrF(KVO_TRACE_ERROR, "%s. Имя порта portNumber пустое. Порт не открывается", source.c_str());
        } else if (v.type == KVO_PROP_TEXT && strcmp(k.key, "portNumber") == 0 &&
            PropTextOf(v).size() > KVO_DRV_SERIAL_NAME - 1) {
            scr->AddToScrF(KVO_TRACE_ERROR,
                           "%s. Имя порта portNumber длиннее %d символов (%s). Порт не открывается", source.c_str(),
                           KVO_DRV_SERIAL_NAME - 1, PropTextOf(v).c_str());
        }
    }
}

int32_t TransportPort(kvoSrvInterface* srv, kvoPropHandle h, const char* key)
{
    int32_t port = 0;
    if (!PropGetInt(srv, h, key, &port) || port < 0 || port > 65535)
        return 0;
    return port;
}

void DrainRouted(kvoSrvInterface* srv, kvoLine* line)
{
    TakeRouted(srv, line, [](kvoTag*, kvoVariant*) {});
}

void Republish(kvoSrvInterface* srv, kvoLine* line, CCommPrgBase* prg)
{
    const std::vector<kvoTag*> tags =
        DistinctTags(line, line->tagList1, line->tagCount1, "tagList1", prg ? prg->m_scr : nullptr,
                     prg ? &prg->m_tracedOnce : nullptr);
    for (kvoTag* tag : tags) {
        if (LineFinishing(line))
            return;
        uint32_t flags = tag->flags;
        if ((flags & KVO_TAGF_NO_REPUBLISH) || !kvoTagValue(tag))
            continue;
        // the current value is read after VariantNew: a record read through the
        // tag stays valid only up to the next service call
        kvoVariant* c = srv->VariantNew();
        if (!c)
            continue;
        const kvoVariant* v = kvoTagValue(tag);
        c->DT = v->DT;
        c->DTCP = v->DTCP;
        c->FLAG = v->FLAG;
        c->TYPE = v->TYPE;
        memcpy((void*)c->VALUE.inl, (const void*)v->VALUE.inl, sizeof(c->VALUE.inl));
        if (v->TYPE == KVO_TYPE_TEXT) {
            const char* text = v->VALUE.text.ptr;
            uint32_t len = text ? v->VALUE.text.len : 0;
            c->TYPE = KVO_TYPE_UNDEF;
            memset((void*)c->VALUE.inl, 0, sizeof(c->VALUE.inl));
            srv->VariantSetText(c, text, len);  // the host copies the text
        }
        if (flags & KVO_TAGF_ONESHOT)
            tag->flags = flags & ~KVO_TAGF_ONESHOT;
        else
            c->FLAG &= ~0x2u;
        c->cot = 0;
        srv->TagWrite(tag, c);
        srv->VariantFree(c);
    }
}

void VersionFill(int64_t* major, int64_t* minor, int64_t* release, int64_t* build, const char** text)
{
    static const char kAuthor[] = "KVO protocol drivers";
    if (major)
        *major = 2;
    if (minor)
        *minor = 1;
    if (release)
        *release = 0;
    if (build)
        *build = 186;
    if (text)
        *text = kAuthor;
}

}  // namespace kvoshared
