// Every kind of message the layer sends, read back by an independent
// dissector: text2pcap wraps the datagrams in UDP, tshark decodes them as BVLC.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "Core.h"
#include <gtest/gtest.h>

#include "bacnet_test_util.h"

using namespace bacnet;
using namespace bactest;

namespace {

// Records every datagram a Core sends, whether as its own request or as its reply to a datagram
// fed in from the peer address, and lists for each the BVLC function, APDU type, service, invoke
// ID and application tags that tshark should report. All datagrams then go through TsharkFields in
// a single run and come back as one row each, in sending order. Each row is compared field by
// field and must carry no malformed flag and no expert note. Each Expect has to be pushed right
// after the call that sent its datagram, because last() reads only the newest one.
constexpr uint16_t kPort = 47808;

// One expected dissection; each string is the text tshark prints for that field, and an empty
// string means tshark shows no such field.
struct Expect {
    const char* what;
    Bytes datagram;
    std::string function;  // bvlc.function
    std::string type;      // bacapp.type
    std::string service;   // bacapp.confirmed_service or bacapp.unconfirmed_service
    std::string invokeId;
    std::string tags;      // bacapp.application_tag_number
};

}  // namespace

TEST(BacnetTshark, EveryMessageWeSendDissectsCleanly)
{
    std::vector<Bytes> sent;
    // Returning true reports the send as done; nothing reaches a socket, so sent holds exactly
    // what the core emitted, in order.
    Core core([&](const uint8_t* p, size_t n, IpPort) {
        sent.push_back(Bytes(p, p + n));
        return true;
    });
    core.SetPort(kPort);
    Core::Endpoint* ep = core.AddEndpoint();
    core.SetInterface(ep, true, kLo, kLoBcast);
    core.SetAccepting(ep, true);
    const IpPort dev{kPeer, kPort};
    auto feed = [&](const Bytes& d, IpPort from) { core.HandleDatagram(ep, d.data(), d.size(), from); };
    auto last = [&] { return sent.back(); };
    // Prints v in decimal, the form tshark uses for invoke IDs and tag numbers.
    auto hex = [](int v) {
        char b[8];
        snprintf(b, sizeof b, "%d", v);
        return std::string(b);
    };

    std::vector<Expect> expect;
    ASSERT_TRUE(core.WhoIs(ep, 1234));
    expect.push_back({"Who-Is", last(), "0x0b", "1", "8", "", ""});
    feed(Local("1000 C4020004D2 2205C4 9103 220104"), dev);
    // A device behind a router: requests carry DNET/DADR and hop count 255.
    core.Bind(ep, 77, nullptr, nullptr);
    feed(Datagram(Hex("0108 0005 01 0A 1000 C40200004D 2205C4 9103 2100")), dev);

    ReadPropertyRequest rp;
    rp.object = {0, 5};
    rp.property = 85;
    uint8_t id = core.ReadProperty(ep, 1234, rp);
    expect.push_back({"ReadProperty", last(), "0x0a", "0", "12", hex(id), ""});
    rp.index = 2;
    id = core.ReadProperty(ep, 1234, rp);
    expect.push_back({"ReadProperty with index", last(), "0x0a", "0", "12", hex(id), ""});
    rp.index = kArrayAll;
    id = core.ReadProperty(ep, 77, rp);
    expect.push_back({"ReadProperty, routed", last(), "0x0a", "0", "12", hex(id), ""});

    AppValue bits;
    bits.tag = kTagBitString;
    bits.unusedBits = 4;
    bits.bytes = "\xF0";
    AppValue octets;
    octets.tag = kTagOctetString;
    octets.bytes = "\x01\x02\x03";
    AppValue date;
    date.tag = kTagDate;
    date.date = Date{124, 3, 5, 2};
    AppValue time;
    time.tag = kTagTime;
    time.time = Time{13, 45, 30, 25};
    const AppValue values[] = {
        MakeNull(), MakeBoolean(true), MakeUnsigned(0x100000000ull), MakeSigned(-129), MakeReal(1.5f),
        MakeDouble(-2.5), octets, MakeCharString(std::string(300, 'a')), bits, MakeEnumerated(1), date, time,
        MakeObjectId(8, 4194303),
    };
    // One WriteProperty for each kind of application value; the expected tag column is that
    // value's own tag number.
    for (const AppValue& v : values) {
        WritePropertyRequest wp;
        wp.object = {2, 1};
        wp.property = 85;
        wp.value = v;
        id = core.WriteProperty(ep, 1234, wp);
        ASSERT_NE(id, 0) << (int)v.tag;
        expect.push_back({"WriteProperty", last(), "0x0a", "0", "15", hex(id), hex(v.tag)});
    }
    WritePropertyRequest wp;
    wp.object = {1, 3};
    wp.property = 85;
    wp.value = MakeReal(20.0f);
    wp.priority = 8;
    wp.index = 1;
    id = core.WriteProperty(ep, 1234, wp);
    // Tag 4 is expected because the written value is a Real, whatever the index and priority add.
    expect.push_back({"WriteProperty with index and priority", last(), "0x0a", "0", "15", hex(id), "4"});

    SubscribeCovRequest sc;
    sc.object = {0, 5};
    sc.lifetime = 100;
    id = core.SubscribeCov(ep, 1234, sc);
    expect.push_back({"SubscribeCOV", last(), "0x0a", "0", "5", hex(id), ""});
    sc.cancel = true;
    id = core.SubscribeCov(ep, 1234, sc);
    expect.push_back({"SubscribeCOV cancellation", last(), "0x0a", "0", "5", hex(id), ""});

    feed(Local("00052101 0900 1C020004D2 2C00000005 393C 4E 0955 2E 4442280000 2F 4F", true), dev);
    // A reply carries the invoke ID of the request fed to the core, so IDs 33 to 37 below come
    // from the fed hex and not from the core's own counter.
    expect.push_back({"Simple-ACK", last(), "0x0a", "2", "1", "33", ""});
    struct Own {
        const char* prop;
        const char* tag;
    } own[] = {{"4B", "12"}, {"4D", "7"}, {"4F", "9"}, {"70", "9"},
               {"78", "2"}, {"62", "2"}, {"3E", "2"}, {"6B", "9"}};
    // Each entry reads one property of the core's own device and expects the application tag of
    // the value in its ACK.
    for (const Own& o : own) {
        feed(Local(std::string("0005220C 0C023FFFFF 19") + o.prop, true), dev);
        expect.push_back({"ReadProperty ACK", last(), "0x0a", "3", "12", "34", o.tag});
    }
    feed(Local("0005230C 0C023FFFFF 1955", true), dev);
    // tshark joins repeated fields with commas, so "9,9" means the Error carries two tags, both 9.
    expect.push_back({"Error", last(), "0x0a", "5", "12", "35", "9,9"});
    feed(Local("00052411 0900", true), dev);
    expect.push_back({"Reject", last(), "0x0a", "6", "", "36", ""});
    feed(Local("0805250001 0C 0C023FFFFF1970", true), dev);
    expect.push_back({"Abort, server", last(), "0x0a", "7", "", "37", ""});
    rp.property = 85;
    id = core.ReadProperty(ep, 1234, rp);
    char seg[64];
    // The fed datagram reuses the invoke ID of the ReadProperty just sent, so the core's Abort
    // goes out as client with that same ID.
    snprintf(seg, sizeof seg, "38%02X00010C 0C00000005 1955 3E 4442280000 3F", id);
    feed(Local(seg), dev);
    expect.push_back({"Abort, client", last(), "0x0a", "7", "", hex(id), ""});

    // As a foreign device: its registration, and Who-Is through the BBMD.
    core.SetForeignDevice(IpPort{kPeer2, kPort}, 60);
    expect.push_back({"Register-Foreign-Device", last(), "0x05", "", "", "", ""});
    ASSERT_TRUE(core.WhoIs(ep, 1234));
    expect.push_back({"Who-Is through the BBMD", last(), "0x09", "1", "8", "", ""});

    std::vector<Bytes> datagrams;
    for (const Expect& e : expect)
        datagrams.push_back(e.datagram);
    const auto rows = TsharkFields(datagrams,
                                   {"bvlc.function", "bacapp.type", "bacapp.confirmed_service",
                                    "bacapp.unconfirmed_service", "bacapp.invoke_id", "bacapp.application_tag_number",
                                    "_ws.malformed", "_ws.expert.severity"},
                                   kPort);
    // A count that differs means tshark split, merged or dropped datagrams, and the rows could not
    // be matched by index.
    ASSERT_EQ(rows.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
        const Expect& e = expect[i];
        SCOPED_TRACE(std::to_string(i + 1) + " " + e.what + ": " + ToHex(e.datagram));
        const std::vector<std::string>& c = rows[i];
        ASSERT_EQ(c.size(), 8u);
        EXPECT_EQ(c[0], e.function);
        EXPECT_EQ(c[1], e.type);
        // Unconfirmed requests (type 1) fill the unconfirmed-service column; every other type is
        // checked against the confirmed-service column.
        EXPECT_EQ(e.type == "1" ? c[3] : c[2], e.service);
        EXPECT_EQ(c[4], e.invokeId);
        EXPECT_EQ(c[5], e.tags);
        EXPECT_EQ(c[6], "");  // not malformed
        EXPECT_EQ(c[7], "");  // no expert note
    }
}
