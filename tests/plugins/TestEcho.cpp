// A plug-in for testing the host stand-in itself, written against the bare
// service table (no driver frame): it echoes every byte its transport receives,
// answers messages, runs a timer and turns routed values into tag writes.
//
// Line properties:
//   "refuse" (bool)        KvoInit returns null
//   "driver" (text)        TcpClient, TcpServer, Udp or Async; none: no transport
//   "IPaddress" (text), "port", "portLocal" (int)
//   "portNumber" (text device path or int N: /dev/ttyO<N>), "baudRate", "dataBits",
//   "parity", "stopBits" (int)
//   "timerMs" (int)        arms timer 5 with that period; every expiry writes the
//                          running count to the tag "tickTag" (int) of the line
//   "watchTag" (int)       every pass reads the current value of the first tag of
//                          that id (TagValue and the tag's value field) many times
//                          and checks it is whole: DT equals DTCP; an integer or
//                          double v has FLAG v + 1; a text has FLAG = its length and
//                          one repeated character.  A broken one is traced once as
//                          "torn value"; the line's end traces "watched N values".
// Tag properties:
//   "echoTo" (int)         a routed value on a pass tag is written to that tag of the line
// Routed commands (command-pass tags) are answered on the same tag: TYPE 1 with the
// command byte, cot 10; a routed answer (command-source tag) is traced.
#include <stdio.h>
#include <string.h>
#include <stdarg.h>
#include <strings.h>

#include <new>

#include "TestPluginProps.h"
#include "kvoMod.h"

namespace {

struct Echo {
    kvoLine* line;
    kvoSrvInterface* srv;
    kvoDriver* drv = nullptr;
    kvoLine* monitor = nullptr;
    int timerMs = 0;
    int tickTag = 0;
    int ticks = 0;
    long long echoed = 0;
    bool activeReported = false;
    uint32_t lastActive = 0;
    int watchTag = 0;
    long long watched = 0;
    bool tornTraced = false;
};

using testplugin::propGet;
using testplugin::propInt;
using testplugin::propText;

void trace(Echo* e, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void trace(Echo* e, int level, const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    e->srv->LineTrace(e->line, level, "TestEcho", buf, 0, 0);
}

kvoTag* lineTag(Echo* e, uint32_t id)
{
    for (kvoTag* t = e->srv->TagFind(e->line->group->node, id); t; t = t->next)
        if (t->line == e->line)
            return t;
    return nullptr;
}

void writeTag(Echo* e, uint32_t id, const kvoVariant* from, double number)
{
    kvoTag* t = lineTag(e, id);
    if (!t) {
        trace(e, KVO_TRACE_ERROR, "no tag %u", id);
        return;
    }
    kvoVariant* v = e->srv->VariantNew();
    if (from) {
        v->TYPE = from->TYPE;
        v->FLAG = from->FLAG;
        v->cot = from->cot;
        memcpy((void*)v->VALUE.inl, (const void*)from->VALUE.inl, sizeof v->VALUE.inl);  // the value's bytes
        if (from->TYPE == KVO_TYPE_TEXT) {
            v->TYPE = KVO_TYPE_UNDEF;
            e->srv->VariantSetText(v, from->VALUE.text.ptr, from->VALUE.text.len);
        }
    } else {
        v->TYPE = KVO_TYPE_INT;
        v->VALUE.i = (int64_t)number;
    }
    e->srv->TagWrite(t, v);
    e->srv->VariantFree(v);
}

void reply(Echo* e, kvoLine* to, uint8_t code, const char* text, bool withValue)
{
    kvoVariant* v = nullptr;
    if (withValue) {
        v = e->srv->VariantNew();
        e->srv->VariantSetText(v, text, (uint32_t)strlen(text));
    }
    e->srv->MsgSend(to, v, e->line, code, text);
    if (v)
        e->srv->VariantFree(v);
}

void messages(Echo* e)
{
    kvoVariant* value = nullptr;
    kvoLine* source = nullptr;
    uint8_t code = 0;
    char text[KVO_MSG_TEXT];
    while (e->srv->MsgReceive(e->line, &value, &source, &code, text)) {
        text[KVO_MSG_TEXT - 1] = 0;
        trace(e, KVO_TRACE_INFO, "message %u from %d: %s%s", code, source ? (int)source->number : -1, text,
              value ? " (with value)" : "");
        char answer[KVO_MSG_TEXT];
        switch (code) {
        case MSG_LINE_RESTART:
            e->srv->LineSetFlag(e->line, KVO_LINE_STOP, 0);
            trace(e, KVO_TRACE_INFO, "restart");
            break;
        case MSG_LINE_STOP:
            e->srv->LineSetFlag(e->line, KVO_LINE_STOP, 1);
            trace(e, KVO_TRACE_INFO, "stopped");
            break;
        case MSG_STATISTICS:
            if (source) {
                snprintf(answer, sizeof answer, "echoed %lld bytes", e->echoed);
                reply(e, source, MSG_STATISTICS, answer, true);
            }
            break;
        case MSG_MON_COMMAND:
            if (source && text[0]) {
                e->monitor = source;
                snprintf(answer, sizeof answer, "echo: %.100s", text);
                reply(e, source, MSG_MON_DEBUG, answer, false);
            } else {
                e->monitor = nullptr;
                trace(e, KVO_TRACE_INFO, "monitor detached");
            }
            break;
        case MSG_AUTOCONFIG:
            if (source)
                reply(e, source, MSG_AUTOCONFIG, "<tag id=\"0\"/>", true);
            break;
        default:
            break;
        }
        if (value)
            e->srv->VariantFree(value);
        value = nullptr;
    }
}

void routed(Echo* e)
{
    kvoTag* tag = nullptr;
    while (kvoVariant* v = e->srv->RouterGet(e->line, &tag)) {
        if (!tag) {
            trace(e, KVO_TRACE_ERROR, "routed value without tag");
        } else if (tag->kind == KVO_TAG_PASS) {
            int to = 0;
            if (propInt(e->srv, tag->propHandle, "echoTo", to))
                writeTag(e, (uint32_t)to, v, 0);
            trace(e, KVO_TRACE_INFO, "routed tag %u", tag->id);
        } else if (tag->kind == KVO_CMD_PASS) {
            kvoVariant* a = e->srv->VariantNew();
            a->TYPE = KVO_TYPE_BOOL;
            a->VALUE.b = v->TYPE == KVO_TYPE_BOOL ? v->VALUE.b : (uint8_t)(v->TYPE == KVO_TYPE_INT ? v->VALUE.i : 0);
            a->cot = COT_CMD_ACK;
            e->srv->TagWrite(tag, a);
            e->srv->VariantFree(a);
            trace(e, KVO_TRACE_INFO, "command tag %u answered", tag->id);
        } else if (tag->kind == KVO_CMD_SOURCE) {
            trace(e, KVO_TRACE_INFO, "answer tag %u cot %u", tag->id, v->cot);
        }
        e->srv->VariantFree(v);
        tag = nullptr;
    }
}

// The value is one the stress tests publish whole (see "watchTag").
bool whole(const kvoVariant* v)
{
    if (v->DT != v->DTCP)
        return false;
    switch (v->TYPE) {
    case KVO_TYPE_UNDEF: return true;
    case KVO_TYPE_INT: return v->FLAG == (uint32_t)v->VALUE.i + 1;
    case KVO_TYPE_DOUBLE: return v->FLAG == (uint32_t)(int64_t)v->VALUE.d + 1;
    case KVO_TYPE_TEXT: {
        const char* p = v->VALUE.text.ptr;
        uint32_t len = v->VALUE.text.len;
        if (!p || v->FLAG != len)
            return false;
        for (uint32_t i = 1; i < len; ++i)
            if (p[i] != p[0])
                return false;
        return true;
    }
    default: return false;
    }
}

void watch(Echo* e)
{
    if (!e->watchTag)
        return;
    kvoTag* t = e->srv->TagFind(e->line->group->node, (uint32_t)e->watchTag);
    if (!t)
        return;
    bool ok = true;
    for (int i = 0; i < 50 && ok; ++i) {
        // each read before the next service call, as the host's rule asks
        const kvoVariant* field = kvoTagValue(t);
        ok = !field || whole(field);
        const kvoVariant* v = e->srv->TagValue(t);
        ok = ok && whole(v);
        e->watched += 2;
    }
    if (!ok && !e->tornTraced) {
        e->tornTraced = true;
        trace(e, KVO_TRACE_ERROR, "torn value on tag %d", e->watchTag);
    }
}

void createDriver(Echo* e, const char* name)
{
    int kind = 0;
    if (!strcasecmp(name, "TcpClient"))
        kind = KVO_DRV_TCP_CLIENT;
    else if (!strcasecmp(name, "TcpServer"))
        kind = KVO_DRV_TCP_SERVER;
    else if (!strcasecmp(name, "Udp"))
        kind = KVO_DRV_UDP;
    else if (!strcasecmp(name, "Async"))
        kind = KVO_DRV_SERIAL;
    else
        return;
    e->drv = e->srv->DriverCreate(e->line, kind + KVO_DRV_EXTENDED);
    if (!e->drv) {
        trace(e, KVO_TRACE_ERROR, "driver %s not created", name);
        return;
    }
    kvoPropHandle h = e->line->propHandle;
    int n = 0;
    if (kind == KVO_DRV_SERIAL) {
        char dev[KVO_DRV_SERIAL_NAME] = "COM1";
        if (propInt(e->srv, h, "portNumber", n))
            snprintf(dev, sizeof dev, "/dev/ttyO%d", n);
        else
            propText(e->srv, h, "portNumber", dev, sizeof dev);
        memcpy(e->drv->u.serial.name, dev, sizeof dev);
        int v = 9600;
        propInt(e->srv, h, "baudRate", v);
        e->drv->u.serial.baudRate = v;
        v = 8;
        propInt(e->srv, h, "dataBits", v);
        e->drv->u.serial.dataBits = v;
        v = 0;
        propInt(e->srv, h, "parity", v);
        e->drv->u.serial.parity = v;
        v = 1;
        propInt(e->srv, h, "stopBits", v);
        e->drv->u.serial.stopBits = v;
    } else {
        char addr[KVO_DRV_ADDRESS] = "";
        propText(e->srv, h, "IPaddress", addr, sizeof addr);
        memcpy(e->drv->u.address, addr, sizeof addr);
        if (propInt(e->srv, h, "port", n))
            e->drv->port = (uint32_t)n;
        if (propInt(e->srv, h, "portLocal", n))
            e->drv->portLocal = (uint32_t)n;
    }
    e->srv->DriverOpen(e->drv);
    trace(e, KVO_TRACE_INFO, "driver %s opened", name);
}

void transport(Echo* e)
{
    if (!e->drv)
        return;
    e->srv->DriverPoll(e->drv);
    uint32_t st = kvoDriverState(e->drv);
    bool connected = (st & KVO_DRV_ACTIVE) && !(st & KVO_DRV_ERROR);
    uint32_t now = e->srv->GetTicks();
    if (connected != e->activeReported || now - e->lastActive >= 1000) {
        e->srv->LineSetActive(e->line, connected);
        if (connected != e->activeReported)
            trace(e, KVO_TRACE_INFO, connected ? "connected" : "not connected");
        e->activeReported = connected;
        e->lastActive = now;
    }
    if (!(st & KVO_DRV_READ))
        return;
    unsigned char buf[1024];
    int n = e->srv->DriverRead(e->drv, buf, sizeof buf, 0);
    if (n > 0) {
        int w = e->srv->DriverWrite(e->drv, buf, n, 100);
        e->echoed += w > 0 ? w : 0;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* KvoInit(kvoLine* line, kvoSrvInterface* srv)
{
    if (!line || !srv)
        return nullptr;
    kvoPropValue v;
    if (propGet(srv, line->propHandle, "refuse", KVO_PROP_BOOL, v) && v.value.b)
        return nullptr;
    Echo* e = new (std::nothrow) Echo{line, srv};
    if (!e)
        return nullptr;
    propInt(srv, line->propHandle, "timerMs", e->timerMs);
    propInt(srv, line->propHandle, "tickTag", e->tickTag);
    propInt(srv, line->propHandle, "watchTag", e->watchTag);
    kvoLineOrFlags(line, KVO_LINE_INIT);
    trace(e, KVO_TRACE_INFO, "init line=%u", line->number);
    return e;
}

extern "C" __attribute__((visibility("default"))) void KvoRun(void* object)
{
    Echo* e = static_cast<Echo*>(object);
    if (!e)
        return;
    char driver[32];
    if (propText(e->srv, e->line->propHandle, "driver", driver, sizeof driver))
        createDriver(e, driver);
    if (e->timerMs > 0)
        e->srv->TimerSet(e->line, 5, (uint32_t)e->timerMs);
    while (!(kvoLineFlags(e->line) & KVO_LINE_FINISH)) {
        if (kvoLineMsgCount(e->line))
            messages(e);
        if (kvoLineValCount(e->line))
            routed(e);
        int id = e->srv->TimerTake(e->line);
        if (id == 5) {
            ++e->ticks;
            trace(e, KVO_TRACE_INFO, "timer 5 tick %d", e->ticks);
            if (e->tickTag)
                writeTag(e, (uint32_t)e->tickTag, nullptr, e->ticks);
            e->srv->TimerSet(e->line, 5, (uint32_t)e->timerMs);
        } else if (id >= 0) {
            trace(e, KVO_TRACE_INFO, "timer %d", id);
        }
        transport(e);
        watch(e);
        uint32_t wait = e->srv->TimerNext(e->line);
        e->srv->LineWait(e->line, wait < 10 ? wait : 10);
    }
    if (e->drv)
        e->srv->DriverClose(e->drv);
    if (e->watchTag)
        trace(e, KVO_TRACE_INFO, "watched %lld values", e->watched);
    trace(e, KVO_TRACE_INFO, "finished");
    delete e;
}

extern "C" __attribute__((visibility("default"))) void KvoVersion(int64_t* major, int64_t* minor, int64_t* release,
                                                                   int64_t* build, const char** text)
{
    if (major)
        *major = 2;
    if (minor)
        *minor = 1;
    if (release)
        *release = 0;
    if (build)
        *build = 186;
    if (text)
        *text = "TestEcho: host stand-in test plug-in";
}
