// Routed commands shared by the IEC 101 and IEC 104 plug-ins.
#include "IecCommands.h"

#include <string>

#include "DevScr.h"
#include "ProtoObject.h"
#include "KvoFormat.h"

namespace ieccmd {

// Turns routed host values into command bytes and queued commands, and traces or relays the
// answers to commands. CommandByte reduces a variant to one byte; BuildTu keeps only bit 0 of such
// a byte and picks the address and value from a command tag's descriptor; TraceAnswer uses
// CommandByte to report the host's answer, and TraceAnswerTaken reports it once it closes a
// command. RelayCommand writes an executed command to a command source tag as a fresh boolean
// value. The functions keep no state of their own.
uint8_t CommandByte(const kvoVariant* v)
{
    switch (v->TYPE) {
    case KVO_TYPE_BOOL:
        return v->VALUE.b;
    case KVO_TYPE_INT:
        return (uint8_t)((uint64_t)v->VALUE.i & 0xFF);
    case KVO_TYPE_DOUBLE: {
        double d = v->VALUE.d;
        // The range test comes before the casts because converting a NaN, or a double outside the
        // int64_t range, is undefined; for example 257.0 gives 257, whose low byte is 1.
        if (!(d > -9.0e18 && d < 9.0e18))   // NaN and values no integer holds
            return 0;
        return (uint8_t)((uint64_t)(int64_t)d & 0xFF);
    }
    default:
        return 0;
    }
}

std::unique_ptr<_DataTu> BuildTu(const TuOutDesc& desc, uint32_t slot, uint32_t ca, uint8_t code, int64_t deadline)
{
    code &= 1;   // only the lowest bit counts: 1 on, 0 off
    std::unique_ptr<_DataTu> tu(new _DataTu());
    tu->deadline = deadline;
    tu->bStarted = 0;
    tu->slot = slot;
    tu->tagId = desc.tagId;
    tu->code = code;
    tu->ca = ca;
    tu->bDouble = desc.function == 46 ? 1 : 0;
    // Both fields must be 0 to use the descriptor's own address. A descriptor with only addrOn set
    // still takes addrOn for on and addrOff, which is 0, for off.
    if (desc.addrOn == 0 && desc.addrOff == 0) {
        tu->ioa = desc.no;
        if (tu->bDouble)
            tu->value = code ? 2 : 1;
        else
            tu->value = code ? 1 : 0;
    } else if (code) {
        tu->ioa = desc.addrOn;
        // valOn and valOff keep only their low byte; their tag keys are read in the range 0..255.
        tu->value = (uint8_t)desc.valOn;
    } else {
        tu->ioa = desc.addrOff;
        tu->value = (uint8_t)desc.valOff;
    }
    return tu;
}

bool TraceAnswer(CDevScr* scr, const kvoLine* line, const kvoTag* tag, const kvoVariant* value, bool* ack,
                 uint8_t* code)
{
    const uint8_t cot = value->cot;
    // For any other cause, ack and code are left untouched.
    if (cot != COT_CMD_ACK && cot != COT_CMD_NACK)
        return false;
    *ack = cot == COT_CMD_ACK;
    *code = CommandByte(value);
    if (*ack)
        scr->AddToScrF(4, "line=%d tag=%d KVO_CMD_SOURCE:COT_CMD_ACK val=%d", line->number, tag->id, *code);
    else
        scr->AddToScrF(4, "line=%d tag=%d KVO_CMD_SOURCE:COT_CMD_NACK val=%d", line->number, tag->id, *code);
    return true;
}

void TraceAnswerTaken(CDevScr* scr, uint32_t tagId, uint8_t code, bool ack)
{
    // Any byte other than 1 is traced as off, a byte of 2 included.
    const char* state = code == 1 ? "Вкл" : "Откл";
    if (ack)
        scr->AddToScrF(4, "Положительная квитанция на ТУ. Тег:%d. %s", tagId, state);
    else
        scr->AddToScrF(4, "Отрицательная квитанция на ТУ. Тег:%d. %s", tagId, state);
}

bool RelayCommand(kvoSrvInterface* srv, kvoLine* line, CDevScr* scr, uint32_t tagId, bool on, const char* who,
                  bool kindAlsoInfo)
{
    kvoTag* tag = kvoshared::LineTag(srv, line, tagId);
    if (!tag) {
        scr->AddToScrF(KVO_TRACE_ERROR, "%s. Тег:%d == NULL", who, static_cast<int>(tagId));
        return false;
    }
    if (tag->kind != KVO_CMD_SOURCE) {
        const std::string t =
            KvoFormat("%s. Необрабатываемый тип тега:%d/%d", who, static_cast<int>(tagId), static_cast<int>(tag->kind));
        if (kindAlsoInfo)
            scr->AddToScr(t.c_str(), KVO_TRACE_INFO);
        scr->AddToScr(t.c_str(), KVO_TRACE_ERROR);
        return false;
    }
    kvoVariant* v = srv->VariantNew();
    if (!v)
        return false;
    const double now = srv->TimeNow();
    v->DT = now;
    v->DTCP = now;
    v->FLAG = 0;
    v->TYPE = KVO_TYPE_BOOL;
    v->VALUE.b = on ? 1 : 0;
    v->cot = 6;
    srv->TagWrite(tag, v);
    srv->VariantFree(v);
    return true;
}

}  // namespace ieccmd
