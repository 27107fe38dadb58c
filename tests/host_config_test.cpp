// Configuration of the host stand-in: errors, records built from it, properties.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Host.h"
#include "host_test_util.h"

using kvohost::ConfigError;
using kvohost::Host;
using hosttest::cp;
using hosttest::makeHost;

namespace {

// Only ConfigError is caught, so any other exception escapes and fails the test. When makeHost
// accepts the text, the sentinel "(accepted)" is returned instead; it holds none of the expected
// fragments, so the caller's find fails and prints the case name.
std::string configError(const std::string& json)
{
    try {
        makeHost(json);
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "(accepted)";
}

// groupExtra is pasted just before "lines", so it must end with a comma. For example,
// R"("mainLine":2,)" gives {"groups":[{"mainLine":2,"lines":[...]}]}. Several line objects may be
// passed at once, separated by commas.
std::string oneLine(const std::string& lineBody, const std::string& groupExtra = "")
{
    return R"({"groups":[{)" + groupExtra + R"("lines":[)" + lineBody + "]}]}";
}

// Each case is one configuration that must be rejected, and expect is the fragment its error text
// must contain.
struct BadCase {
    const char* name;
    std::string json;
    const char* expect;  // part of the message
};

TEST(HostConfig, ErrorsNameTheirCause)
{
    // Apart from "malformed" and "not an object", each case breaks only one point of an otherwise
    // usable configuration, so the expected fragment shows which check fired. In "malformed", the
    // stray comma sits on the third line, so a text source is reported as configuration:3:.
    const BadCase cases[] = {
        {"malformed", "{\n  \"groups\": [\n    {,\n  ]\n}", "configuration:3:"},
        {"not an object", "[1, 2]", "must be a JSON object"},
        {"no groups", "{}", "missing \"groups\""},
        {"unknown root key", R"({"groups":[], "grups":1})", "unknown key \"grups\""},
        {"unknown line key", oneLine(R"({"number":1, "prority":2})"), "unknown key \"prority\""},
        {"line without number", oneLine(R"({"priority":2})"), "missing \"number\""},
        {"number as text", oneLine(R"({"number":"1"})"), "expected an integer, found a text"},
        {"number as double", oneLine(R"({"number":1.0})"), "expected an integer, found a double"},
        {"negative number", oneLine(R"({"number":-1})"), "out of range"},
        {"monitor's number", oneLine(R"({"number":65535})"), "monitor"},
        {"duplicate line", oneLine(R"({"number":3},{"number":3})"), "line 3 appears twice"},
        {"trace level double", oneLine(R"({"number":1, "traceLevel":4.5})"), "found a double"},
        {"main server as int", R"({"node":{"mainServer":1},"groups":[]})", "expected a boolean"},
        {"duplicate property", oneLine(R"({"number":1, "properties":{"port":1, "port":2}})"),
         "duplicate property \"port\""},
        {"property array", oneLine(R"({"number":1, "properties":{"port":[1]}})"), "not an array"},
        {"property beyond 32 bits", oneLine(R"({"number":1, "properties":{"port":4294967296}})"), "out of range"},
        {"duplicate tag id", oneLine(R"({"number":1, "devices":[{"tags":[{"id":5},{"id":5}]}]})"),
         "tag id 5 appears twice on line 1"},
        {"tag without id", oneLine(R"({"number":1, "devices":[{"tags":[{"kind":"pass"}]}]})"), "missing \"id\""},
        {"bad kind", oneLine(R"({"number":1, "devices":[{"tags":[{"id":1,"kind":"input"}]}]})"), "kind is"},
        {"kind out of range", oneLine(R"({"number":1, "devices":[{"tags":[{"id":1,"kind":4}]}]})"), "out of range"},
        {"unknown link", oneLine(R"({"number":1, "devices":[{"tags":[{"id":1,"links":[2]}]}]})"), "no tag 2"},
        {"short source", oneLine(R"({"number":1, "devices":[{"tags":[{"id":1,"source":[1,2,3,4]}]}]})"),
         "five integers"},
        {"list of unknown tag", oneLine(R"({"number":1, "tagList1":[9]})"), "tag 9 is not a tag of line 1"},
        {"main line elsewhere", oneLine(R"({"number":1})", R"("mainLine":2,)"), "line 2 is not a line of this group"},
        {"unknown plug-in", oneLine(R"({"number":1, "plugin":"KvoNoSuchPlugin"})"), "KvoNoSuchPlugin not found"},
        {"plug-in without entry points", oneLine(R"({"number":1, "plugin":"PelGux_x64"})"), "is no plug-in"},
        {"plug-in path missing", oneLine(R"({"number":1, "plugin":"/nonexistent/libX.so"})"), "does not exist"},
        {"bad tag value", oneLine(R"({"number":1, "devices":[{"tags":[{"id":1,"value":[1]}]}]})"),
         "a value is a boolean"},
    };
    for (const BadCase& c : cases) {
        std::string msg = configError(c.json);
        // On failure the case name and the full message are printed, so one failing case does not
        // hide the others.
        EXPECT_NE(cp(msg.find(c.expect)), std::string::npos) << c.name << ": " << msg;
    }
}

TEST(HostConfig, MalformedFileGivesLineAndColumn)
{
    hosttest::TempDir dir;
    // The trailing ",]" is on the fourth line of this file, so the message must start with the
    // file path followed by :4:. This shows that file errors name the path where text errors name
    // "configuration".
    std::string f = dir.write("bad.json", "{\n  \"groups\": [\n    { \"lines\": [ ] }\n  ,]\n}\n");
    try {
        Host::fromFile(f);
        // FAIL() is reached only when fromFile did not throw, and it ends the test there.
        FAIL() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(cp(std::string(e.what()).find(f + ":4:")), std::string::npos) << e.what();
    }
    try {
        Host::fromFile(dir.path + "/missing.json");
        FAIL() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(cp(std::string(e.what()).find("cannot open configuration")), std::string::npos) << e.what();
    }
    // a device that never ends is no configuration
    try {
        // Reading /dev/zero would never reach an end, so the regular-file check has to reject it
        // before any read.
        Host::fromFile("/dev/zero");
        FAIL() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(cp(std::string(e.what()).find("is not a regular file")), std::string::npos) << e.what();
    }
}

TEST(HostConfig, RecordsFollowTheConfiguration)
{
    auto h = makeHost(R"({
      "node": {"mainServer": false, "traceLevel": 4, "traceLevel2": 2, "log": "none"},
      "groups": [
        {"workOnReserve": true, "mainLine": 2, "lines": [
          {"number": 1, "priority": 3, "traceLevel": 1, "traceLevel2": 4,
           "tagList1": [11], "tagList2": [10, 11], "tagList4": [13],
           "devices": [
             {"properties": {"linkAddress": 1},
              "tags": [{"id": 10}, {"id": 11, "kind": "pass", "flags": 66, "value": 2.5},
                       {"id": 12, "kind": "cmdSource"}, {"id": 13, "kind": 3, "links": [10, 20]},
                       {"id": 14, "kind": "value", "value": {"value": true, "flag": 2, "cot": 3}}]},
             {"properties": null, "tags": []}]},
          {"number": 2, "devices": [{"tags": [{"id": 11}, {"id": 20, "value": "текст"}]}]}]},
        {"lines": [{"number": 7}]}]})");
    kvoNode* n = h->node();
    EXPECT_EQ(cp(n->flags), 0);
    EXPECT_EQ(cp(n->traceLevel), 4u);
    EXPECT_EQ(cp(n->traceLevel2), 2u);

    kvoLine* l1 = h->line(1);
    kvoLine* l2 = h->line(2);
    kvoLine* l7 = h->line(7);
    ASSERT_TRUE(l1 && l2 && l7);
    EXPECT_EQ(cp(h->line(3)), nullptr);
    // Line numbers come back from all groups together, here 1, 2, 7; an unconfigured number such
    // as 3 gives nullptr.
    EXPECT_EQ(cp(h->lineNumbers()), (std::vector<uint32_t>{1, 2, 7}));
    EXPECT_EQ(cp(l1->number), 1u);
    EXPECT_EQ(cp(l1->priority), 3u);
    EXPECT_EQ(cp(l1->traceLevel), 1u);
    EXPECT_EQ(cp(l1->traceLevel2), 4u);
    EXPECT_EQ(cp(l1->flags), 0u);
    EXPECT_EQ(cp(l1->msgCount), 0u);
    EXPECT_EQ(cp(l1->valCount), 0u);

    kvoLineGroup* g = l1->group;
    EXPECT_EQ(g, cp(l2->group));
    EXPECT_NE(g, cp(l7->group));
    EXPECT_EQ(cp(g->node), n);
    EXPECT_EQ(cp(g->lineCount), 2u);
    EXPECT_EQ(cp(g->lines[0]), l1);
    EXPECT_EQ(cp(g->lines[1]), l2);
    EXPECT_EQ(cp(g->flags), KVO_GROUP_WORK_ON_RESERVE);
    EXPECT_EQ(cp(g->mainLine), l2);
    EXPECT_EQ(cp(l7->group->mainLine), nullptr);
    EXPECT_EQ(cp(l7->group->flags), 0);

    ASSERT_EQ(cp(l1->nDevices), 2u);
    kvoDevice* d = l1->devices[0];
    EXPECT_NE(cp(d->propHandle), 0u);
    // A present properties object gets a non-zero handle, and null gets handle 0.
    EXPECT_EQ(cp(l1->devices[1]->propHandle), 0u);  // "properties": null
    // Tags 10 (no kind) and 14 ("value") are counted as inputs, 11 ("pass") as the output, 12 as
    // the command and 13 (kind 3) as the pass tag. Each list keeps file order.
    ASSERT_EQ(cp(d->inCount), 2u);
    ASSERT_EQ(cp(d->outCount), 1u);
    ASSERT_EQ(cp(d->cmdCount), 1u);
    ASSERT_EQ(cp(d->passCount), 1u);
    EXPECT_EQ(cp(d->inTags[0]->id), 10u);
    EXPECT_EQ(cp(d->inTags[1]->id), 14u);
    EXPECT_EQ(cp(d->outTags[0]->id), 11u);
    EXPECT_EQ(cp(d->cmdTags[0]->id), 12u);
    EXPECT_EQ(cp(d->passTags[0]->id), 13u);
    EXPECT_EQ(cp(l1->devices[1]->inCount + l1->devices[1]->outCount), 0u);

    ASSERT_EQ(cp(l1->tagCount1), 1u);
    ASSERT_EQ(cp(l1->tagCount2), 2u);
    EXPECT_EQ(cp(l1->tagCount3), 0u);
    ASSERT_EQ(cp(l1->tagCount4), 1u);
    // Tag lists hold the same tag records as the devices, not copies. The absent tagList3 gives
    // count 0.
    EXPECT_EQ(cp(l1->tagList1[0]), cp(d->outTags[0]));
    EXPECT_EQ(cp(l1->tagList2[0]->id), 10u);
    EXPECT_EQ(cp(l1->tagList4[0]->id), 13u);

    kvoTag* t11 = h->tag(1, 11);
    ASSERT_TRUE(t11);
    EXPECT_EQ(cp(t11->line), l1);
    EXPECT_EQ(cp(t11->kind), KVO_TAG_PASS);
    EXPECT_EQ(cp(t11->flags), 66u);
    EXPECT_EQ(cp(h->findTag(11)), t11);
    ASSERT_TRUE(cp(t11->next));
    EXPECT_EQ(cp(t11->next), cp(h->tag(2, 11)));  // one id on two lines
    EXPECT_EQ(cp(t11->next->next), nullptr);
    ASSERT_TRUE(cp(t11->value));
    EXPECT_EQ(cp(t11->value->TYPE), KVO_TYPE_DOUBLE);
    EXPECT_EQ(cp(t11->value->VALUE.d), 2.5);
    // Only tags with a configured "value" get a variant at load; tag 11's 2.5 becomes a double.
    EXPECT_EQ(cp(h->tag(1, 10)->value), nullptr);  // no value until the first write

    kvoTag* t13 = h->tag(1, 13);
    ASSERT_EQ(cp(t13->linkCount), 2u);
    EXPECT_EQ(cp(t13->links[0]), cp(h->tag(1, 10)));
    EXPECT_EQ(cp(t13->links[1]), cp(h->tag(2, 20)));

    kvoVariant* v14 = h->tag(1, 14)->value;
    ASSERT_TRUE(v14);
    // The object form of "value" sets value, flag and cot separately.
    EXPECT_EQ(cp(v14->TYPE), KVO_TYPE_BOOL);
    EXPECT_EQ(cp(v14->VALUE.b), 1);
    EXPECT_EQ(cp(v14->FLAG), 2u);
    EXPECT_EQ(cp(v14->cot), 3);
    kvoVariant* v20 = h->tag(2, 20)->value;
    ASSERT_TRUE(v20);
    EXPECT_EQ(cp(v20->TYPE), KVO_TYPE_TEXT);
    EXPECT_EQ(cp(std::string(v20->VALUE.text.ptr, v20->VALUE.text.len)), "текст");

    // the monitor pseudo-line has a record of its own
    kvoLine* m = h->monitor();
    ASSERT_TRUE(m);
    // The monitor number cannot be configured as a line (see "monitor's number"), yet
    // line(kMonitor) returns the pseudo-line, whose group points at the same node.
    EXPECT_EQ(cp(m->number), kvohost::kMonitor);
    EXPECT_EQ(cp(h->line(kvohost::kMonitor)), m);
    ASSERT_TRUE(cp(m->group));
    EXPECT_EQ(cp(m->group->node), n);
}

TEST(HostConfig, PropertiesKeepFileOrderAndTypes)
{
    auto h = makeHost(oneLine(R"({"number": 1, "properties": {
        "zeta": true, "alpha": 42, "mid": 1.0, "neg": -7, "big": 2147483647, "exp": 2e3,
        "name": "Соединение", "empty": "", "esc": "a\"b\\c\u0041"}})"));
    kvoSrvInterface* s = h->services();
    kvoPropHandle p = h->properties(1);
    const char* names[] = {"zeta", "alpha", "mid", "neg", "big", "exp", "name", "empty", "esc"};
    ASSERT_EQ(cp(s->PropCount(p)), 9);
    // Names come back in file order, not sorted: "zeta" is first. Index 9 (one past the end) and
    // -1 give nullptr.
    for (int k = 0; k < 9; ++k)
        EXPECT_STREQ(cp(s->PropNameAt(p, k)), names[k]) << k;
    EXPECT_EQ(cp(s->PropNameAt(p, 9)), nullptr);
    EXPECT_EQ(cp(s->PropNameAt(p, -1)), nullptr);

    struct Expect {
        const char* key;
        uint32_t type;
        double number;
        const char* text;
    };
    const Expect ex[] = {
        {"zeta", KVO_PROP_BOOL, 1, nullptr},  {"alpha", KVO_PROP_INT, 42, nullptr},
        {"mid", KVO_PROP_DOUBLE, 1.0, nullptr}, {"neg", KVO_PROP_INT, -7, nullptr},
        {"big", KVO_PROP_INT, 2147483647, nullptr}, {"exp", KVO_PROP_DOUBLE, 2000, nullptr},
        {"name", KVO_PROP_TEXT, 0, "Соединение"}, {"empty", KVO_PROP_TEXT, 0, ""},
        {"esc", KVO_PROP_TEXT, 0, "a\"b\\cA"},
    };
    for (int k = 0; k < 9; ++k) {
        const Expect& e = ex[k];
        kvoPropValue v, at;
        // v is pre-filled with 0xEE, so the memcmp with at holds only if lookup by name and lookup
        // by index write the same bytes for the same property.
        memset(&v, 0xEE, sizeof v);
        ASSERT_TRUE(cp(s->PropGet(p, e.key, &v))) << e.key;
        ASSERT_TRUE(cp(s->PropGetAt(p, k, &at))) << e.key;
        EXPECT_EQ(memcmp(&v, &at, sizeof v), 0) << e.key;
        ASSERT_EQ(cp(v.type), cp(e.type)) << e.key;
        switch (e.type) {
        case KVO_PROP_BOOL: EXPECT_EQ(cp(v.value.b), 1); break;
        // Integers are checked through int32_t, since the expected numbers are stored as doubles.
        case KVO_PROP_INT: EXPECT_EQ(cp(v.value.i), cp(int32_t(e.number))) << e.key; break;
        case KVO_PROP_DOUBLE: EXPECT_EQ(cp(v.value.d), cp(e.number)) << e.key; break;
        case KVO_PROP_TEXT:
            EXPECT_STREQ(cp(v.value.text.ptr), cp(e.text)) << e.key;
            EXPECT_EQ(cp(v.value.text.len), cp(strlen(e.text))) << e.key;
            break;
        }
    }
    kvoPropValue v;
    // Lookups by key are case-sensitive. Handle 0 and an unknown handle (p + 1000) both answer
    // with count 0 or a failed get rather than an error.
    EXPECT_FALSE(cp(s->PropGet(p, "Alpha", &v)));  // keys compare with case
    EXPECT_FALSE(cp(s->PropGet(p, "missing", &v)));
    EXPECT_FALSE(cp(s->PropGetAt(p, 9, &v)));
    EXPECT_FALSE(cp(s->PropGetAt(p, -1, &v)));
    EXPECT_EQ(cp(s->PropCount(0)), 0);
    EXPECT_FALSE(cp(s->PropGet(0, "alpha", &v)));
    EXPECT_EQ(cp(s->PropCount(p + 1000)), 0);
}

TEST(HostConfig, PropSetReplacesInPlaceAndAddsAtTheEnd)
{
    auto h = makeHost(oneLine(R"({"number": 1, "properties": {"a": "first", "b": 2}})"));
    kvoSrvInterface* s = h->services();
    kvoPropHandle p = h->properties(1);
    kvoPropValue old;
    ASSERT_TRUE(cp(s->PropGet(p, "a", &old)));
    // The pointer handed out before the change is kept to prove below that replacing a value
    // leaves earlier texts intact.
    const char* oldText = old.value.text.ptr;

    kvoPropValue nv;
    memset(&nv, 0, sizeof nv);
    nv.type = KVO_PROP_TEXT;
    // The new text is longer than "first", so it cannot simply overwrite the old bytes.
    const char replacement[] = "second, and longer than the first";
    nv.value.text.ptr = replacement;
    nv.value.text.len = uint32_t(strlen(replacement));
    ASSERT_TRUE(cp(s->PropSet(p, "a", &nv)));
    memset(&nv, 0, sizeof nv);
    nv.type = KVO_PROP_DOUBLE;
    nv.value.d = 0.25;
    ASSERT_TRUE(cp(s->PropSet(p, "b", &nv)));  // the type may change
    nv.type = KVO_PROP_INT;
    nv.value.i = -3;
    // A key that does not exist yet is appended after the existing ones, which makes "c" index 2.
    ASSERT_TRUE(cp(s->PropSet(p, "c", &nv)));
    nv.type = 9;
    // An unknown type, a null key and handle 0 are all refused, and nothing is added: the count
    // below stays 3.
    EXPECT_FALSE(cp(s->PropSet(p, "d", &nv)));
    EXPECT_FALSE(cp(s->PropSet(p, nullptr, &nv)));
    EXPECT_FALSE(cp(s->PropSet(0, "d", &nv)));

    EXPECT_STREQ(oldText, "first");  // handed out earlier: still valid, unchanged
    ASSERT_EQ(cp(s->PropCount(p)), 3);
    EXPECT_STREQ(cp(s->PropNameAt(p, 0)), "a");
    EXPECT_STREQ(cp(s->PropNameAt(p, 1)), "b");
    EXPECT_STREQ(cp(s->PropNameAt(p, 2)), "c");
    kvoPropValue v;
    ASSERT_TRUE(cp(s->PropGet(p, "a", &v)));
    EXPECT_EQ(cp(v.type), uint32_t(KVO_PROP_TEXT));
    EXPECT_STREQ(cp(v.value.text.ptr), replacement);
    // PropSet stores its own copy, so the caller's buffer may go away afterwards.
    EXPECT_NE(cp(v.value.text.ptr), replacement);  // a copy
    ASSERT_TRUE(cp(s->PropGet(p, "b", &v)));
    EXPECT_EQ(cp(v.type), uint32_t(KVO_PROP_DOUBLE));
    EXPECT_EQ(cp(v.value.d), 0.25);
    ASSERT_TRUE(cp(s->PropGet(p, "c", &v)));
    EXPECT_EQ(cp(v.value.i), -3);
}

TEST(HostConfig, CommentsAndPluginResolution)
{
    // keys starting with "_" are comments; plug-ins resolve by name, lib name or path
    auto h = makeHost(R"({"_note": "x", "groups": [{"_why": 1, "lines": [
        {"number": 1, "plugin": "KvoTestEcho"},
        {"number": 2, "plugin": "libKvoTestEcho.so.1"},
        {"number": 3, "plugin": ")" KVO_LIB_DIR R"(/libKvoTestEcho.so.1"}]}]})");
    // One plug-in reached three ways (bare name, library file name, full path) still gives three
    // configured lines.
    EXPECT_EQ(cp(h->lineNumbers().size()), 3u);
    // A bare name resolves in the plug-in directory to lib<name>.so.1.
    EXPECT_EQ(kvohost::resolvePlugin("KvoTestEcho", KVO_LIB_DIR), std::string(KVO_LIB_DIR) + "/libKvoTestEcho.so.1");
    kvohost::PluginVersion v = kvohost::queryVersion(std::string(KVO_LIB_DIR) + "/libKvoTestEcho.so.1");
    EXPECT_EQ(cp(v.major), 2);
    EXPECT_EQ(cp(v.build), 186);
    // A library without the plug-in entry points makes queryVersion throw ConfigError, as the "is
    // no plug-in" configuration case does.
    EXPECT_THROW(kvohost::queryVersion(std::string(KVO_LIB_DIR) + "/libPelGux_x64.so.1"), ConfigError);
}

}  // namespace
