// Fuzzes the IEC 104 receive path of a line as TCP server and as TCP client:
// arbitrary bytes through the framer (in reads of a size the input chooses)
// and every APDU it cuts through ObrMek104VarIn with the acknowledgement and
// transmission of the same pass, then one step of the station machine.  Input: flags (bit 0 data transfer on, bit 1 bMask0200, bit 2 the
// control station), read size, then the bytes.  The sequence numbers stay
// below 32768 and the framer within its APDU.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "Host.h"
#include "Mek104.h"

namespace {

const char kConfig[] = R"({ "node": { "mainServer": true, "traceLevel": 4, "log": "none" },
  "groups": [ { "lines": [
    { "number": 1, "traceLevel": 4,
      "properties": { "driver": "TcpServer", "port": 1 },
      "devices": [ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 10, "kind": "value", "properties": { "function": 301, "no": 1 } },
        { "id": 11, "kind": "cmdSource", "properties": { "function": 45, "no": 100 } } ] },
        { "properties": { "asduAddress": 2 } } ] },
    { "number": 2, "traceLevel": 4,
      "properties": { "driver": "TcpClient", "port": 1, "cotLength": 1, "asduAddressLength": 1, "NoLength": 2 },
      "devices": [ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 20, "kind": "cmdPass", "properties": { "function": 46, "no": 200 } } ] } ] } ] } ] })";

void NoTrace(kvoLine*, int, const char*, const char*, int, int) {}
void NoWrite(kvoTag*, kvoVariant*) {}

struct Lines {
    std::unique_ptr<kvohost::Host> host;
    CMek104* line[2] = {nullptr, nullptr};
    Lines()
    {
        kvohost::Options o;
        o.verbosity = 0;
        o.keepRecords = 16;
        host = kvohost::Host::fromText(kConfig, o);
        for (int i = 0; i < 2; ++i) {
            line[i] = static_cast<CMek104*>(KvoInitT<CMek104>(host->line(i + 1), host->services()));
            if (!line[i])
                __builtin_trap();
            line[i]->m_pPrg->ReadDataKp();
            if (line[i]->m_pDev->InitKp() != 0)
                __builtin_trap();
        }
        // nothing of a run is observed: traces and tag writes go nowhere
        host->services()->LineTrace = &NoTrace;
        host->services()->TagWrite = &NoWrite;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Lines lines;
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    const size_t chunk = 1 + data[1];
    data += 2;
    size -= 2;
    for (CMek104* m : lines.line) {
        CDevM104* d = m->m_pDev;
        d->m_T_M104->optMask = (flags & 2) ? M104_OPT_MASK0200 : M104_OPT_MASK0001;
        d->m_T_M104->bPu = (flags & 4) ? 1 : 0;
        d->m_bLinkUp = 1;
        d->IniVarObrKp();
        d->m_bDataTransfer = flags & 1;
        d->m_step = 50;
        size_t off = 0;
        while (off < size && d->m_bLinkUp) {
            size_t n = size - off < chunk ? size - off : chunk;
            if (n > d->m_rxBufSize)
                n = d->m_rxBufSize;
            memcpy(d->m_rxBuf, data + off, n);
            d->RdDataChanal(static_cast<int>(n));
            if (d->m_bRxLen && d->m_rxPos >= d->m_rxLen && d->m_rxLen != 0)
                __builtin_trap();
            d->TakeReceived();
            off += n;
        }
        if (d->m_bLinkUp)
            d->ThreadObrKp();
        if (d->m_vs > 0x7FFF || d->m_vr > 0x7FFF || d->m_ackNr > 0x7FFF || d->m_sentNr > 0x7FFF)
            __builtin_trap();
        d->ResetListQueueSend();
        d->ResetListQueueRecv();
        d->m_tuList.clear();
        d->CloseSocketKp(false);
    }
    return 0;
}
