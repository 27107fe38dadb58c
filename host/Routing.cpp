// Routing between lines and line messages: TagWrite, RouterGet, MsgSend,
// MsgReceive and the harness's routeValue, setTagValue and sendMessage.
#include <cstring>

#include "HostImpl.h"

namespace kvohost {

// Every drop is counted, but a report is logged at most once a second per DropLog, and the first
// one always is: drops at 0, 200 and 1200 ms log "(1 since the last report)" at 0, count silently
// at 200, then log "(2 since the last report)" at 1200.
void Impl::noteDrop(DropLog& d, const std::string& what)
{
    ++d.unlogged;
    int64_t now = steadyMs();
    if (d.logged && now - d.lastMs < 1000)
        return;
    hostLog(KVO_TRACE_WARNING, what + " (" + std::to_string(d.unlogged) + " since the last report)");
    d.unlogged = 0;
    d.lastMs = now;
    d.logged = true;
}

// A line that does not accept takes nothing and no drop is counted. The queue stays bounded at
// kMaxQueue by dropping the oldest value, so the newest always gets in.
void Impl::queueRouted(LineSide* ls, kvoTag* t, const Value& v)
{
    if (!ls->accepts())
        return;
    if (ls->routed.size() >= kMaxQueue) {
        ls->routed.pop_front();
        noteDrop(ls->routedDrops, "line " + std::to_string(ls->number) + " takes no routed values: the oldest is dropped");
    }
    ls->routed.push_back({v, t});
    // The queue length is published in the line's record after each push, and svcRouterGet stores
    // it again after each pop, so a plug-in reading that field sees the current count.
    kvoStore32(ls->rec, KVO_OFF_LINE_VALCOUNT, uint32_t(ls->routed.size()));
    ls->wake();
}

void Impl::queueMessage(LineSide* ls, QueuedMsg m)
{
    // A line without a plug-in refuses messages unless passiveLinesTakeMessages is set; the reason
    // text tells an ended line from one its plug-in refused.
    bool runsNothing = !ls->plugin && !opts.passiveLinesTakeMessages;
    if (runsNothing || !ls->accepts()) {
        const char* why = runsNothing ? " runs no plug-in" : ls->state == LineState::Ended ? " has ended" : " was refused by its plug-in";
        noteDrop(ls->msgRefusals, "line " + std::to_string(ls->number) + why + ": message " + std::to_string(m.code) +
                                      " refused");
        return;
    }
    if (ls->msgs.size() >= kMaxQueue) {
        ls->msgs.pop_front();
        noteDrop(ls->msgDrops, "line " + std::to_string(ls->number) + " takes no messages: the oldest is dropped");
    }
    ls->msgs.push_back(std::move(m));
    kvoStore32(ls->rec, KVO_OFF_LINE_MSGCOUNT, uint32_t(ls->msgs.size()));
    ls->wake();
}

// Maps the writing kind to the kind that receives: value to pass, cmdSource to cmdPass, cmdPass to
// cmdSource; a pass tag or any other kind routes nowhere and returns 0. Every matching tag of the
// id on another line gets its value replaced and a routed entry, and the count reached is
// returned. Both callers hold the host lock.
int Impl::route(uint32_t id, const Value& v, uint8_t fromKind, const LineSide* from)
{
    uint8_t toKind;
    switch (fromKind) {
    case KVO_TAG_VALUE: toKind = KVO_TAG_PASS; break;
    case KVO_CMD_SOURCE: toKind = KVO_CMD_PASS; break;
    case KVO_CMD_PASS: toKind = KVO_CMD_SOURCE; break;
    default: return 0;
    }
    auto it = chains.find(id);
    int n = 0;
    for (kvoTag* t = it == chains.end() ? nullptr : it->second; t; t = t->next) {
        if (t->kind != toKind)
            continue;
        TagSide* ts = tagSide(t);
        // The writing line's own tags are skipped; with from null, as routeValue passes, no line
        // is skipped.
        if (!ts || ts->line == from)
            continue;
        setTagValue(t, v);
        queueRouted(ts->line, t, v);
        ++n;
    }
    return n;
}

// ---- services ------------------------------------------------------------------
void svcTagWrite(kvoTag* tag, kvoVariant* value)
{
    ServiceCall call;
    auto [h, ts] = lookup<TagSide>(tag);
    if (!h || !value) {
        complain("TagWrite with an unknown tag or without a value");
        return;
    }
    // copied under the lock (the record may be a tag's current value, which routing
    // on other threads rewrites) and before anything changes (it may be this tag's own)
    std::lock_guard<std::mutex> g(h->mu);
    Value v = Value::from(value);
    TagWriteRecord r;
    // One counter numbers both tag writes and messages, so their records can be ordered against
    // each other.
    r.seq = ++h->seq;
    r.line = ts->line->number;
    r.tagId = tag->id;
    r.kind = tag->kind;
    r.value = v;
    h->echo("tag " + std::to_string(r.tagId) + " line " + std::to_string(r.line) + " " + kindText(r.kind) +
            " = " + v.toString() + " dtcp=" + isoTimeText(v.dtcp));
    h->writes.push_back(std::move(r));
    h->trim(h->writes);
    // The writing tag's own value is replaced first, then the value is routed to the opposite kind
    // on the other lines.
    h->setTagValue(tag, v);
    h->route(tag->id, v, tag->kind, ts->line);
    h->cv.notify_all();
}

// What the monitor prints of a message: "monitor <- line 1 code 45: TEXT".  A
// text value (the consoles send their output so) stands there alone, after the
// message's own text if it has one; any other value follows as "value ...".
static std::string monitorLine(const Message& m, const LineSide* from)
{
    std::string body = m.text;
    if (m.hasValue) {
        bool text = m.value.type == KVO_TYPE_TEXT || m.value.type == KVO_TYPE_TEXT_INLINE;
        std::string v = text ? m.value.text : "value " + m.value.toString();
        body += body.empty() ? v : " " + v;
    }
    return "monitor <- line " + (from ? std::to_string(from->number) : std::string("-")) + " code " +
           std::to_string(m.code) + ": " + body;
}

void svcMsgSend(kvoLine* target, kvoVariant* value, kvoLine* own, uint8_t code, const char* text)
{
    ServiceCall call;
    auto [h, tls] = lookup<LineSide>(target);
    if (!h) {
        complain("MsgSend to an unknown line");
        return;
    }
    std::lock_guard<std::mutex> g(h->mu);
    // An unknown own line is sent as kNoSender with no source record.
    LineSide* from = h->sideOf(own);
    Message m;
    m.seq = ++h->seq;
    m.from = from ? from->number : kNoSender;
    m.to = tls->number;
    m.code = code;
    m.text = boundedText(text);
    m.hasValue = value != nullptr;
    if (value)
        m.value = Value::from(value);
    // A message to the monitor line is printed, not queued, but is still kept in the message
    // history below.
    if (tls == h->monitor.get()) {
        h->echo(monitorLine(m, from));
    } else {
        h->queueMessage(tls, {code, m.text, m.hasValue, m.value, from ? from->rec : nullptr});
    }
    h->messages.push_back(std::move(m));
    h->trim(h->messages);
    h->cv.notify_all();
}

// Pops the oldest routed value and hands out a fresh record counted as routerHanded, which the
// caller gives back through VariantFree; *tag is the tag it arrived at, or null when nothing
// waits.
kvoVariant* svcRouterGet(kvoLine* line, kvoTag** tag)
{
    ServiceCall call;
    if (tag)
        *tag = nullptr;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return nullptr;
    std::lock_guard<std::mutex> g(h->mu);
    if (ls->routed.empty())
        return nullptr;
    Routed r = std::move(ls->routed.front());
    ls->routed.pop_front();
    kvoStore32(ls->rec, KVO_OFF_LINE_VALCOUNT, uint32_t(ls->routed.size()));
    if (tag)
        *tag = r.tag;
    return h->handOut(r.value, Origin::Router);
}

// Returns 1 for a message and 0 for none or an unknown line; the outputs are cleared first, so on
// 0 they read null.
int svcMsgReceive(kvoLine* line, kvoVariant** value, kvoLine** source, uint8_t* code, char* text)
{
    ServiceCall call;
    if (value)
        *value = nullptr;
    if (source)
        *source = nullptr;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return 0;
    std::lock_guard<std::mutex> g(h->mu);
    if (ls->msgs.empty())
        return 0;
    QueuedMsg m = std::move(ls->msgs.front());
    ls->msgs.pop_front();
    kvoStore32(ls->rec, KVO_OFF_LINE_MSGCOUNT, uint32_t(ls->msgs.size()));
    if (code)
        *code = m.code;
    if (source)
        *source = m.from;
    // text must have room for the message text plus the terminating zero written after it.
    if (text) {
        memcpy(text, m.text.data(), m.text.size());  // at most 127 bytes
        text[m.text.size()] = 0;
    }
    // A value record is handed out only when the caller asks for one and the message carries a
    // value.
    if (value && m.hasValue)
        *value = h->handOut(m.value, Origin::Message);
    return 1;
}

// ---- the harness ----------------------------------------------------------------
void Host::sendMessage(uint32_t line, uint8_t code, const std::string& text, uint32_t from, const Value* value)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    // An unknown line or the monitor receives nothing; an unknown sender number gives a message
    // without a source.
    if (!ls || ls == d->monitor.get())
        return;
    LineSide* src = from == kNoSender ? nullptr : d->byNumber(from);
    d->queueMessage(ls, {code, boundedText(text.c_str()), value != nullptr, value ? *value : Value{},
                         src ? src->rec : nullptr});
    d->cv.notify_all();
}

// With no sending line every line holding a matching tag receives, and asKind is taken as the
// writing kind.
int Host::routeValue(uint32_t tagId, const Value& v, uint8_t asKind)
{
    std::lock_guard<std::mutex> g(d->mu);
    int n = d->route(tagId, v, asKind, nullptr);
    d->cv.notify_all();
    return n;
}

// Replaces one line's tag value only, without routing or queueing it; false when the line or tag
// is unknown.
bool Host::setTagValue(uint32_t line, uint32_t tagId, const Value& v)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    if (!ls)
        return false;
    auto it = ls->tags.find(tagId);
    if (it == ls->tags.end())
        return false;
    d->setTagValue(it->second, v);
    return true;
}

}  // namespace kvohost
