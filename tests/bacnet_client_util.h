// Helpers of the BACnet client tests: the node-bacnet device of
// tests/bacnet_device as a child process (its JSON events and commands), a
// scripted device on the layer's own encoders for what node-bacnet cannot
// send, lines run pass by pass on the test's thread, and the line
// configurations of source and pass tags.
#ifndef BACNET_CLIENT_UTIL_H
#define BACNET_CLIENT_UTIL_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Json.h"
#include "Services.h"
#include "bacnet_shell_util.h"

extern char** environ;

namespace bacnettest {

using bactest::Bytes;
using kvohost::JValue;

// ---- JSON of the device's events ----

inline int64_t JInt(const JValue& v, const char* key, int64_t def = -1)
{
    const JValue* x = v.get(key);
    if (!x)
        return def;
    if (x->kind == JValue::Int)
        return x->i;
    if (x->kind == JValue::Double)
        return static_cast<int64_t>(x->d);
    if (x->kind == JValue::Bool)
        return x->b ? 1 : 0;
    return def;
}

inline std::string JStr(const JValue& v, const char* key)
{
    const JValue* x = v.get(key);
    return x && x->kind == JValue::String ? x->s : std::string();
}

// [type, instance] of an event's "object".
inline bool JObject(const JValue& v, int type, int instance)
{
    const JValue* o = v.get("object");
    return o && o->kind == JValue::Array && o->items.size() == 2 && o->items[0].i == type && o->items[1].i == instance;
}

// The first value of a write event: its application tag and value.
inline const JValue* JFirstValue(const JValue& v)
{
    const JValue* vals = v.get("values");
    if (!vals || vals->kind != JValue::Array || vals->items.empty())
        return nullptr;
    return &vals->items[0];
}

// ---- the node-bacnet device ----

inline std::string DeviceScript()
{
    return std::string(KVO_SOURCE_DIR) + "/tests/bacnet_device/device.js";
}

// node and the device's package are there (scripts/install-deps.sh installs them).
inline bool NodeDeviceInstalled()
{
    return access((std::string(KVO_SOURCE_DIR) + "/tests/bacnet_device/node_modules/node-bacnet/index.js").c_str(),
                  R_OK) == 0 &&
           system("node --version >/dev/null 2>&1") == 0;
}

// A child process with pipes on its standard input and output (and, when
// asked, its standard error on the output too): lines written to it, lines
// read from it on a thread.  Its input closes first when it goes; one that
// does not end then within 3 s is killed, by its own id.
class ChildProcess {
public:
    using OnLine = std::function<void(const std::string&)>;

    enum Stderr { kInherit, kMerge, kDiscard };

    ChildProcess(const std::vector<std::string>& argv, OnLine onLine, Stderr err = kInherit)
        : onLine_(std::move(onLine))
    {
        int in[2], out[2];
        if (pipe(in) != 0)
            return;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        fcntl(in[1], F_SETFD, FD_CLOEXEC);
        fcntl(out[0], F_SETFD, FD_CLOEXEC);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (err == kMerge)
            posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        else if (err == kDiscard)
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        reader_ = std::thread([this] { Read(); });
    }
    ~ChildProcess()
    {
        closeInput();
        if (pid_ > 0) {
            int status = 0;
            const int64_t end = testnet::nowMs() + 3000;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (testnet::nowMs() > end) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                usleep(10000);
            }
        }
        if (reader_.joinable())
            reader_.join();
        if (out_ >= 0)
            close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void send(const std::string& line)
    {
        const std::string l = line + "\n";
        if (in_ >= 0 && ::write(in_, l.data(), l.size()) < 0) {
        }
    }
    void closeInput()
    {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }
    // Waits for the end of its output (it ended, or closed it).
    bool waitEnd(int ms)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return eof_; });
    }

private:
    void Read()
    {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                const std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (onLine_)
                    onLine_(line);
            }
        }
        std::lock_guard<std::mutex> g(mu_);
        eof_ = true;
        cv_.notify_all();
    }

    OnLine onLine_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool eof_ = false;
};

// The device script on node: its JSON events as they come, its commands.
class NodeDevice {
public:
    struct Event {
        uint64_t seq;
        std::string ev;
        JValue v;
    };

    NodeDevice(uint16_t port, uint32_t device = 1001, const std::string& ip = "127.0.0.2",
               const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv = {"node", DeviceScript(), "--ip", ip, "--port", std::to_string(port),
                                         "--device", std::to_string(device)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // the example mode's own text on standard error is for people
        const bool demo = std::find(extra.begin(), extra.end(), "--demo") != extra.end();
        child_.reset(new ChildProcess(argv, [this](const std::string& line) { Take(line); },
                                      demo ? ChildProcess::kDiscard : ChildProcess::kInherit));
    }
    ~NodeDevice() { child_.reset(); }
    NodeDevice(const NodeDevice&) = delete;
    NodeDevice& operator=(const NodeDevice&) = delete;

    bool ready(int ms = 15000) { return child_->started() && wait("ready", nullptr, ms); }
    void send(const std::string& json) { child_->send(json); }

    // Every command sent before it has been handled.
    bool ping(int ms = 5000)
    {
        const int id = ++pings_;
        send(R"({"cmd":"ping","id":)" + std::to_string(id) + "}");
        return wait("pong", [id](const JValue& v) { return JInt(v, "id") == id; }, ms);
    }

    uint64_t seq() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return seq_;
    }

    std::vector<JValue> events(const std::string& ev, uint64_t since = 0,
                               const std::function<bool(const JValue&)>& pred = nullptr) const
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<JValue> v;
        for (const Event& e : events_)
            if (e.seq > since && e.ev == ev && (!pred || pred(e.v)))
                v.push_back(e.v);
        return v;
    }

    // Every event after since, in the order the device sent them.
    std::vector<Event> all(uint64_t since = 0) const
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Event> v;
        for (const Event& e : events_)
            if (e.seq > since)
                v.push_back(e);
        return v;
    }

    bool wait(const std::string& ev, const std::function<bool(const JValue&)>& pred, int ms, JValue* out = nullptr,
              uint64_t since = 0)
    {
        std::unique_lock<std::mutex> g(mu_);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        size_t from = 0;
        for (;;) {
            for (; from < events_.size(); ++from) {
                const Event& e = events_[from];
                if (e.seq > since && e.ev == ev && (!pred || pred(e.v))) {
                    if (out)
                        *out = e.v;
                    return true;
                }
            }
            if (cv_.wait_until(g, end) == std::cv_status::timeout && from == events_.size())
                return false;
        }
    }

    // Datagrams the device received from the address, in order.
    std::vector<Bytes> received(const std::string& from, uint64_t since = 0) const
    {
        std::vector<Bytes> out;
        for (const JValue& v : events("rx", since, [&](const JValue& x) { return JStr(x, "from") == from; }))
            out.push_back(bactest::Hex(JStr(v, "hex")));
        return out;
    }

private:
    void Take(const std::string& line)
    {
        Event e;
        try {
            e.v = kvohost::parseJson(line, "device");
        } catch (...) {
            return;
        }
        e.ev = JStr(e.v, "ev");
        std::lock_guard<std::mutex> g(mu_);
        e.seq = ++seq_;
        events_.push_back(std::move(e));
        cv_.notify_all();
    }

    int pings_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    uint64_t seq_ = 0;
    std::unique_ptr<ChildProcess> child_;  // last: its reader ends before the events go
};

// The fixture of the tests that script the peer themselves: a temporary folder
// with the trace settings and a free port.
struct ScriptedLineTest : ::testing::Test {
    std::unique_ptr<TempCwd> cwd;
    uint16_t port = 0;

    void SetUp() override
    {
        cwd.reset(new TempCwd);
        ASSERT_TRUE(cwd->ok());
        // errors, parse, receive, diagnostics, all addresses; rates once an hour
        cwd->writeIni("DEBUG_MASK=C035\nCIKL_WR_CNT=3600\n", "KvoOrvKnx.ini");
        port = bactest::UseFreePort();
    }
    void TearDown() override { unsetenv("BACNET_IP_PORT"); }
};

// The fixture of the tests against the node-bacnet device: a temporary folder
// with the trace settings (errors, parse, receive, diagnostics, subscriptions
// and queue, all addresses), a free port, and our address as the device sees it.
struct NodeDeviceTest : ::testing::Test {
    std::unique_ptr<TempCwd> cwd;
    uint16_t port = 0;
    std::string us;

    void SetUp() override
    {
        ASSERT_TRUE(NodeDeviceInstalled()) << "node and tests/bacnet_device/node_modules: run scripts/install-deps.sh";
        cwd.reset(new TempCwd);
        ASSERT_TRUE(cwd->ok());
        cwd->writeIni("DEBUG_MASK=C0F5\nCIKL_WR_CNT=3600\n", "KvoOrvKnx.ini");
        port = bactest::UseFreePort();
        us = "127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override { unsetenv("BACNET_IP_PORT"); }

    // A device event about the object (and the property, when given).
    static std::function<bool(const JValue&)> Obj(int type, int inst, int prop = -1)
    {
        return [=](const JValue& v) { return JObject(v, type, inst) && (prop < 0 || JInt(v, "property") == prop); };
    }
};

// ---- line configurations ----

// A source tag's keys.
inline std::string Src(int type, int inst, int life = 100, int prop = 85)
{
    return R"("object_type": )" + std::to_string(type) + R"(, "objectInstance": )" + std::to_string(inst) +
           R"(, "object_property": )" + std::to_string(prop) + R"(, "COV_lifetime": )" + std::to_string(life);
}

// A pass tag's keys.
inline std::string Pass(int type, int inst, int propType, int prop = 85)
{
    return R"("object_type": )" + std::to_string(type) + R"(, "objectInstance": )" + std::to_string(inst) +
           R"(, "object_property": )" + std::to_string(prop) + R"(, "prop_type": )" + std::to_string(propType);
}

// A line of device 1001 on the loopback with the tags; extra line keys after a comma.
inline Config LineConfig(const std::vector<std::pair<int, std::string>>& source,
                         const std::vector<std::pair<int, std::string>>& pass, const std::string& extra = "")
{
    Config cfg;
    cfg.devices = "[" + device(source, pass) + "]";
    if (!extra.empty())
        cfg.props += ", " + extra;
    return cfg;
}

// ---- a line run pass by pass on the test's thread ----

// The plug-in's classes in-process: Run's start, then its passes, each with
// the loop's wait (at most 2 ms here).  The injected monotonic clock, when a
// test sets one, is the line's and the layer's.
struct SteppedLine {
    InProc lines;
    COrvBacnet* o = nullptr;

    explicit SteppedLine(const std::string& config) : lines(config)
    {
        o = lines.init();
        if (o)
            o->Start();
    }
    kvohost::Host& host() { return *lines.host; }
    CDevBacnet& client() { return *o->m_pBacnet; }
    BacnetChannel& channel() { return *o->m_pChannel; }
    BacnetTag* source(uint32_t id) { return o->m_pCommPrg->m_SourceTagList.at(id).get(); }
    BacnetTag* pass(uint32_t id) { return o->m_pCommPrg->m_WrTagList_.at(id).get(); }
    BacnetTag* keep() { return o->m_pChannel->pKeepAliveTag.get(); }

    void step(int n = 1)
    {
        for (int i = 0; i < n; ++i)
            o->RunPassWait(o->Pass(), 2);
    }
    // Passes until pred holds, for at most ms of real time.
    bool until(const std::function<bool()>& pred, int ms = 5000)
    {
        const int64_t end = testnet::nowMs() + ms;
        while (!pred()) {
            if (testnet::nowMs() > end)
                return false;
            step();
        }
        return true;
    }
    // Passes for ms of real time.
    void run(int ms)
    {
        const int64_t end = testnet::nowMs() + ms;
        while (testnet::nowMs() < end)
            step();
    }
};

// The first write of the tag after since, into out.
inline bool WriteAfter(kvohost::Host& h, uint32_t tagId, uint64_t since, kvohost::Value* out = nullptr)
{
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        if (w.seq > since && w.tagId == tagId) {
            if (out)
                *out = w.value;
            return true;
        }
    return false;
}

// ---- the scripted device: the layer's encoders on a UDP socket ----

// What a datagram we received says; its APDU points into its own copy.
struct Request {
    Bytes datagram;
    bacnet::Apdu apdu;
    bacnet::IpPort from;
    bool ok = false;

    Request() = default;
    Request(const Bytes& d, bacnet::IpPort f) : datagram(d), from(f) { Parse(); }
    Request(const Request& o) : datagram(o.datagram), from(o.from) { Parse(); }
    Request& operator=(const Request& o)
    {
        datagram = o.datagram;
        from = o.from;
        Parse();
        return *this;
    }

private:
    void Parse()
    {
        apdu = bacnet::Apdu();
        ok = false;
        bacnet::Bvlc b;
        bacnet::Npdu n;
        if (bacnet::ParseBvlc(datagram.data(), datagram.size(), from, &b) != bacnet::BvlcResult::Npdu)
            return;
        if (bacnet::ParseNpdu(b.npdu, b.npduLen, &n) != bacnet::NpduResult::Apdu)
            return;
        ok = bacnet::ParseApdu(n.apdu, n.apduLen, &apdu);
    }
};

inline Request ParseRequest(const Bytes& d, bacnet::IpPort from)
{
    return Request(d, from);
}

// A datagram of an APDU built by an encoder into a buffer.
template <class Encode>
Bytes Apdu(Encode encode)
{
    uint8_t buf[bacnet::kMaxApdu];
    size_t n = encode(buf, sizeof buf);
    return bactest::Datagram(bactest::Cat(Bytes{0x01, 0x00}, Bytes(buf, buf + n)));
}

inline Bytes IAmFrom(uint32_t device)
{
    uint8_t buf[32] = {0x10, 0x00};
    bacnet::Writer x(buf + 2, sizeof buf - 2);
    x.AppObjectId({bacnet::kObjectDevice, device});
    x.AppUnsigned(1476);
    x.AppEnumerated(3);
    x.AppUnsigned(0);
    return bactest::Datagram(bactest::Cat(Bytes{0x01, 0x00}, Bytes(buf, buf + 2 + x.Len())));
}

// A COV notification of one property with one value (confirmed with its
// invoke id, or unconfirmed).
inline Bytes CovFrom(bool confirmed, uint8_t invokeId, uint32_t pid, uint32_t device, uint16_t type, uint32_t inst,
                     uint32_t prop, const bacnet::AppValue& value, uint32_t remaining = 60)
{
    uint8_t buf[256];
    size_t h = 0;
    if (confirmed) {
        buf[h++] = 0x00;
        buf[h++] = 0x05;
        buf[h++] = invokeId;
        buf[h++] = bacnet::kSvcConfirmedCovNotification;
    } else {
        buf[h++] = 0x10;
        buf[h++] = bacnet::kSvcUnconfirmedCovNotification;
    }
    bacnet::Writer w(buf + h, sizeof buf - h);
    w.ContextUnsigned(0, pid);
    w.ContextObjectId(1, {bacnet::kObjectDevice, device});
    w.ContextObjectId(2, {type, inst});
    w.ContextUnsigned(3, remaining);
    w.Opening(4);
    w.ContextEnumerated(0, prop);
    w.Opening(2);
    w.App(value);
    w.Closing(2);
    w.Closing(4);
    return bactest::Datagram(bactest::Cat(Bytes{0x01, uint8_t(confirmed ? 0x04 : 0x00)}, Bytes(buf, buf + h + w.Len())));
}

// A device at ip:port that the test drives request by request: it sees the
// line's Who-Is on the loopback broadcast address and its requests on its own
// address, and answers with what the test builds.
struct ScriptedDevice {
    uint16_t port;
    uint32_t ip;
    bactest::Peer uni, bcast;
    std::vector<Request> seen;  // every request taken so far

    ScriptedDevice(uint16_t p, uint32_t address = bactest::kPeer)
        : port(p), ip(address), uni(address, p), bcast(bactest::kLoBcast, p)
    {
    }
    bool ok() const { return uni.Ok() && bcast.Ok(); }
    void send(const Bytes& d) const { uni.Send(d, bactest::kLo, port); }
    // The next request the line sent here, passing the line meanwhile.
    bool next(SteppedLine& line, Request* out, int ms = 3000,
              const std::function<bool(const Request&)>& pred = nullptr)
    {
        const int64_t end = testnet::nowMs() + ms;
        while (testnet::nowMs() < end) {
            bacnet::IpPort from;
            Bytes d = uni.Recv(0, &from);
            if (!d.empty()) {
                Request r = ParseRequest(d, from);
                seen.push_back(r);
                if (!pred || pred(r)) {
                    *out = r;
                    return true;
                }
                continue;
            }
            line.step();
        }
        return false;
    }
    bool nextService(SteppedLine& line, uint8_t service, Request* out, int ms = 3000)
    {
        return next(line, out, ms, [service](const Request& r) {
            return r.ok && r.apdu.type == bacnet::kPduConfirmed && r.apdu.service == service;
        });
    }
    // The next ReadProperty of that property.
    bool nextRead(SteppedLine& line, Request* out, uint32_t property = 85, int ms = 3000)
    {
        return next(line, out, ms, [property](const Request& r) {
            bacnet::ReadPropertyRequest rp;
            return r.ok && r.apdu.type == bacnet::kPduConfirmed && r.apdu.service == bacnet::kSvcReadProperty &&
                   bacnet::DecodeReadPropertyRequest(r.apdu.data, r.apdu.len, &rp) && rp.property == property;
        });
    }
    // A Who-Is on the broadcast address, answered with the I-Am of device.
    bool answerWhoIs(SteppedLine& line, uint32_t device = 1001, int ms = 3000)
    {
        const int64_t end = testnet::nowMs() + ms;
        while (testnet::nowMs() < end) {
            if (!bcast.Recv(0).empty()) {
                send(IAmFrom(device));
                return true;
            }
            line.step();
        }
        return false;
    }
    // Answers every Who-Is with the I-Am of 1001, every keep-alive read with
    // system-status 0, every other read with the real 0 and (unless told not
    // to) every SubscribeCOV with its ACK, until pred holds; other requests are
    // kept in seen.
    bool serve(SteppedLine& line, const std::function<bool()>& pred, int ms = 5000, bool ackSubscribe = true)
    {
        const int64_t end = testnet::nowMs() + ms;
        while (!pred()) {
            if (testnet::nowMs() > end)
                return false;
            if (!bcast.Recv(0).empty())
                send(IAmFrom(1001));
            bacnet::IpPort from;
            Bytes d = uni.Recv(0, &from);
            if (d.empty()) {
                line.step();
                continue;
            }
            Request r = ParseRequest(d, from);
            seen.push_back(r);
            if (!r.ok || r.apdu.type != bacnet::kPduConfirmed)
                continue;
            bacnet::ReadPropertyRequest rp;
            if (r.apdu.service == bacnet::kSvcReadProperty &&
                bacnet::DecodeReadPropertyRequest(r.apdu.data, r.apdu.len, &rp) &&
                rp.property == bacnet::kPropSystemStatus)
                send(Apdu([&](uint8_t* b, size_t n) {
                    return bacnet::EncodeReadPropertyAck(b, n, r.apdu.invokeId, rp, bacnet::MakeEnumerated(0));
                }));
            else if (r.apdu.service == bacnet::kSvcReadProperty)
                send(Apdu([&](uint8_t* b, size_t n) {
                    return bacnet::EncodeReadPropertyAck(b, n, r.apdu.invokeId, rp, bacnet::MakeReal(0));
                }));
            else if (r.apdu.service == bacnet::kSvcSubscribeCov && ackSubscribe)
                send(Apdu([&](uint8_t* b, size_t n) {
                    return bacnet::EncodeSimpleAck(b, n, r.apdu.invokeId, bacnet::kSvcSubscribeCov);
                }));
        }
        return true;
    }
};

}  // namespace bacnettest

#endif  // BACNET_CLIENT_UTIL_H
