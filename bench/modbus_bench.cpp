// Modbus over loopback TCP, requests per second: our TCP master's poll of ten
// registers against a libmodbus server, and a libmodbus client's reads
// answered by our TCP slave, each beside the same read between a libmodbus
// client and server; the program ends with the ratios.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Host.h"
#include "bench_ratio.h"
#include "modbus_peer.h"

#include "DevMB.h"
#include "MB.h"

using kvohost::Host;

namespace {

// One device at unit address 1; tag 1 polls ten holding registers from address 0 with function 3,
// and tag 2 is a pass tag on register 0 with value 5.
const char* const kRegisters = R"([ { "properties": { "addressUnit": 1, "bBst": true }, "tags": [
    { "id": 1, "kind": "value", "properties": { "function": 3, "no": 0, "count": 10, "typeVal": 1, "bOpros": true } },
    { "id": 2, "kind": "pass", "value": 5, "properties": { "function": 3, "no": 0, "typeVal": 1 } } ] } ])";

// Puts the line's properties into a one-line configuration for the KvoOrvMB plugin with the
// devices above.
std::string lineConfig(const std::string& props)
{
    return R"({ "node": { "mainServer": true, "traceLevel": 2, "log": "none" }, "groups": [ { "lines": [
      { "number": 1, "plugin": "KvoOrvMB", "traceLevel": 2, "properties": { )" +
           props + R"( }, "devices": )" + kRegisters + " } ] } ] }";
}

kvohost::Options options()
{
    kvohost::Options o;
    o.pluginDir = KVO_LIB_DIR;
    o.keepRecords = 1000;
    return o;
}

// Each iteration is one request for ten holding registers from address 0; one item per iteration
// gives requests per second.
void Reads(benchmark::State& st, modbus_t* ctx)
{
    uint16_t regs[10];
    for (auto _ : st)
        if (modbus_read_registers(ctx, 0, 10, regs) != 10)
            st.SkipWithError("read failed");
    st.SetItemsProcessed(st.iterations());
}

void BM_TcpMaster_Ours(benchmark::State& st)
{
    mbpeer::LmServer srv;
    if (!srv.startTcp())
        return st.SkipWithError("no server");
    auto host = Host::fromText(lineConfig(R"x("module": "ModbusTcp(M)", "driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )x" +
                                          std::to_string(srv.port) + R"(, "t1": 1000, "t4": 0)"),
                               options());
    CMB* obj = static_cast<CMB*>(KvoInitT<CMB>(host->line(1), host->services()));
    obj->SetTransport(obj->CreateDriver(true));
    obj->m_mainDriver = obj->m_hostDriver;
    obj->RunBegins();
    obj->Prg()->InitChanal();
    obj->RoleSetUp();
    obj->Connect();
    if (!obj->IsConnected())
        return st.SkipWithError("not connected");
    CDevMB* dev = obj->m_pDev;
    for (auto _ : st) {
        dev->m_nextCycle = 0;
        dev->ThreadTcpM();
    }
    // failCount is checked once after the loop, so a failed request anywhere marks the whole run.
    if (dev->m_unitSlot[0].failCount)
        st.SkipWithError("a request failed");
    st.SetItemsProcessed(st.iterations());
    // The master object is deleted here; the host goes when it leaves scope.
    delete obj;
}

void BM_TcpSlave_Ours(benchmark::State& st)
{
    // The slave line listens on this port and the libmodbus client connects to it.
    const uint16_t port = testnet::freePort();
    auto host = Host::fromText(lineConfig(R"x("module": "ModbusTcp(S)", "driver": "TcpServer", "IPaddress": "127.0.0.1", "port": )x" +
                                          std::to_string(port) + R"(, "t1": 1000, "timeTO_0": 0)"),
                               options());
    // start() returns the number of lines that started; one is expected.
    if (host->start() != 1)
        return st.SkipWithError("no line");
    // The client gets up to 5 s to connect to the started line.
    mbpeer::LmClient c(modbus_new_tcp("127.0.0.1", port));
    if (!c.connect(5000))
        return st.SkipWithError("not connected");
    Reads(st, c.ctx);
    c.close();
    host->stop(5000);
}

// The reference of both: a libmodbus client's reads answered by a libmodbus
// server.
void BM_Libmodbus(benchmark::State& st)
{
    mbpeer::LmServer srv;
    if (!srv.startTcp())
        return st.SkipWithError("no server");
    mbpeer::LmClient c(modbus_new_tcp("127.0.0.1", srv.port));
    if (!c.connect(3000))
        return st.SkipWithError("not connected");
    Reads(st, c.ctx);
}

}  // namespace

// Wall-clock time, so that the waits on the socket for each reply count.
BENCHMARK(BM_TcpMaster_Ours)->UseRealTime();
BENCHMARK(BM_TcpSlave_Ours)->UseRealTime();
BENCHMARK(BM_Libmodbus)->UseRealTime();

int main(int argc, char** argv)
{
    // The names carry the /real_time suffix the library adds for UseRealTime and must match it.
    RatioReporter reporter("time per request, ratio to libmodbus on both ends",
                           {{"BM_TcpMaster_Ours/real_time", "BM_Libmodbus/real_time"},
                            {"BM_TcpSlave_Ours/real_time", "BM_Libmodbus/real_time"}});
    return RunWithRatios(argc, argv, reporter);
}
