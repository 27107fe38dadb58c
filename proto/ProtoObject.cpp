// Helpers of the shared protocol-object operations (ProtoObject.h).
#include "ProtoObject.h"

#include <limits.h>
#include <string.h>

namespace kvoshared {

// The address field need not end in a terminator: the copy stops at the first NUL or at
// KVO_DRV_ADDRESS bytes.
std::string DriverAddress(const kvoDriver* drv)
{
    const char* a = drv->u.address;
    return std::string(a, strnlen(a, KVO_DRV_ADDRESS));
}

namespace {

bool PropGetRaw(kvoSrvInterface* srv, kvoPropHandle h, const char* key, kvoPropValue* v)
{
    // The value is cleared first, so callers see a zeroed record whenever false comes back,
    // including when the interface or PropGet is missing.
    memset(v, 0, sizeof *v);
    if (!srv || !srv->PropGet)
        return false;
    return srv->PropGet(h, key, v) != 0;
}

// Text of a property value, bounded by its length and its terminator.
std::string PropTextOf(const kvoPropValue& v)
{
    // A null pointer or zero length gives an empty string. An embedded NUL ends the text early.
    const char* p = v.value.text.ptr;
    uint32_t len = v.value.text.len;
    if (!p || len == 0)
        return std::string();
    return std::string(p, strnlen(p, len));
}

}  // namespace

// Nothing to send is not a failure. A missing or non-writable driver counts as a failure, and so
// does a write that sends fewer bytes than count.
bool WriteFailed(kvoSrvInterface* srv, kvoDriver* drv, const uint8_t* bytes, int count)
{
    if (count <= 0)
        return false;
    if (!drv || !(kvoDriverState(drv) & KVO_DRV_WRITE))
        return true;
    return srv->DriverWrite(drv, bytes, count, 0) != count;
}

bool PropGetText(kvoSrvInterface* srv, kvoPropHandle h, const char* key, std::string* out)
{
    kvoPropValue v;
    // An absent key or a non-text value returns false and leaves out untouched.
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
    // TagFind yields a chain, linked by next, of tags with this id; the one bound to this line is
    // returned.
    for (kvoTag* tag = srv->TagFind(node, id); tag; tag = tag->next)
        if (tag->line == line)
            return tag;
    return nullptr;
}

void AnswerCommandTag(CCommPrgBase* prg, CDevScr* scr, kvoTag* tag, uint8_t code, bool ack)
{
    // Only pass-through command tags are answered; for any other kind the answer is only traced.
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
    // Info tracing is on when either trace level reaches KVO_TRACE_INFO.
    return kvoLoad32(node, offsetof(kvoNode, traceLevel)) >= KVO_TRACE_INFO ||
           kvoLoad32(node, offsetof(kvoNode, traceLevel2)) >= KVO_TRACE_INFO;
}

// ---- transport keys ---------------------------------------------------------------

namespace {

// The baud rates accepted besides the 1200 that the key's own range allows.
const int32_t kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200};

}  // namespace

TransportKeys::TransportKeys()
    : port(0), portLocal(0), baudRate(19200), dataBits(8), parity(0), stopBits(0), portCfg(0), timeoutCfg(0)
{
    // Defaults used when a key is absent; portNumber is set to COM1 later by Read.
    CopyBounded(driver, sizeof driver, "LoopBack", 8);
    memset(IPaddress, 0, sizeof IPaddress);
    memset(portNumber, 0, sizeof portNumber);
}

// The key order here is also the order TransportKeyNames returns. With tcpOnly, only driver,
// IPaddress and port are read.
std::vector<SettingKey> TransportKeys::Keys(bool tcpOnly)
{
    std::vector<SettingKey> k = {
        WithRange(TextKey("driver", driver, sizeof driver),
                  tcpOnly ? "TcpClient, TcpServer (any case); another: no transport"
                          : "TcpClient, TcpServer, Udp, Async (any case); another: no transport"),
        WithRange(TextKey("IPaddress", IPaddress, sizeof IPaddress),
                  "1..79 characters; none: 127.0.0.1 (a server: any client)"),
        IntKey("port", &port, 0, 65535),
    };
    if (tcpOnly)
        return k;
    k.push_back(IntKey("portLocal", &portLocal, 0, 65535));
    // a name cut to the record's field could be another device
    k.push_back(WithRange(OrNumberAs(TextKey("portNumber", portNumber, sizeof portNumber), "/dev/ttyO%d"),
                          "1..15 characters, or N (0 or more) for /dev/ttyON; none: COM1; refused: no port opened"));
    // The range 1200..1200 admits only 1200, and WithAlso adds the listed rates, so the accepted
    // set is exactly the eight in the text.
    k.push_back(WithRange(OrNumberText(WithAlso(IntKey("baudRate", &baudRate, 1200, 1200), kBaudRates)),
                          "1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200"));
    k.push_back(OrNumberText(IntKey("dataBits", &dataBits, 5, 8)));
    k.push_back(WithRange(OrNumberText(IntKey("parity", &parity, 0, 4)),
                          "0 none, 1 odd, 2 even, 3 mark, 4 space"));
    k.push_back(WithRange(OrNumberText(IntKey("stopBits", &stopBits, 0, 2)), "0 one, 1 one and a half, 2 two"));
    k.push_back(WithRange(IntKey("portCfg", &portCfg, 0, 65535), "0..65535 (0: no tunnel)"));
    // the idle limit is a 32-bit time in ms
    k.push_back(WithRange(SecondsKey("timeoutCfg", &timeoutCfg, 0, UINT32_MAX / 1000), "0..4294967 (0: no limit)"));
    return k;
}

void TransportKeys::Read(kvoSrvInterface* srv, kvoPropHandle h, CDevScr* scr, const std::string& source,
                         bool tcpOnly)
{
    const std::vector<SettingKey> keys = Keys(tcpOnly);
    std::vector<KeyResult> r(keys.size());
    ReadKeys(srv, h, keys.data(), keys.size(), scr, source, r.data());
    // without a name the port is COM1; a refused one leaves none, so nothing
    // is opened
    for (size_t i = 0; i < keys.size(); ++i)
        if (strcmp(keys[i].key, "portNumber") == 0 && r[i] == KeyAbsent)
            CopyBounded(portNumber, sizeof portNumber, "COM1", 4);
}

int32_t TransportKeys::RecordParity() const
{
    static const int32_t kMap[] = {0, 3, 2, 5, 4};
    // Values outside 0..4 give -1.
    return parity >= 0 && parity <= 4 ? kMap[parity] : -1;
}

int32_t TransportKeys::RecordStopBits() const
{
    static const int32_t kMap[] = {1, 3, 2};
    // Values outside 0..2 give -1.
    return stopBits >= 0 && stopBits <= 2 ? kMap[stopBits] : -1;
}

std::vector<const char*> TransportKeyNames(bool tcpOnly)
{
    // A default-built instance is enough, because only the key names are taken.
    TransportKeys t;
    std::vector<const char*> names;
    for (const SettingKey& k : t.Keys(tcpOnly))
        names.push_back(k.key);
    return names;
}

void DrainRouted(kvoSrvInterface* srv, kvoLine* line)
{
    // Takes each routed value and discards it.
    TakeRouted(srv, line, [](kvoTag*, kvoVariant*) {});
}

void Republish(kvoSrvInterface* srv, kvoLine* line, CCommPrgBase* prg)
{
    const std::vector<kvoTag*> tags =
        DistinctTags(line, line->tagList1, line->tagCount1, "tagList1", prg ? prg->m_scr : nullptr,
                     prg ? &prg->m_tracedOnce : nullptr);
    for (kvoTag* tag : tags) {
        // Checked before each tag, so a line that starts finishing stops part-way through the
        // list.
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
        // For text, the copied inline bytes are cleared and the type reset before the host copies
        // the text in through VariantSetText.
        if (v->TYPE == KVO_TYPE_TEXT) {
            const char* text = v->VALUE.text.ptr;
            uint32_t len = text ? v->VALUE.text.len : 0;
            c->TYPE = KVO_TYPE_UNDEF;
            memset((void*)c->VALUE.inl, 0, sizeof(c->VALUE.inl));
            srv->VariantSetText(c, text, len);  // the host copies the text
        }
        // A one-shot tag loses its flag on the tag itself and keeps FLAG bit 0x2 in the
        // republished value. Every other tag has bit 0x2 cleared in the copy.
        if (flags & KVO_TAGF_ONESHOT)
            tag->flags = flags & ~KVO_TAGF_ONESHOT;
        else
            c->FLAG &= ~0x2u;
        c->cot = 0;
        srv->TagWrite(tag, c);
        srv->VariantFree(c);
    }
}

// Each output pointer that is null is skipped.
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
