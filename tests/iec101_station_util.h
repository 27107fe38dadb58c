// An IEC 101 protocol object of the test's own build (the plug-in's classes
// linked into the test) on a line of the host stand-in that runs no plug-in,
// with a transport whose writes the test captures: frames are fed straight to
// its station objects and its members read between calls.
#ifndef IEC101_STATION_UTIL_H
#define IEC101_STATION_UTIL_H

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "CommPrg101.h"
#include "DevKp.h"
#include "DevM101.h"
#include "DevPu.h"
#include "Mek101.h"
#include "iec101_kp_util.h"

namespace iec101test {

// Transport writes of the line under test.
inline std::vector<Bytes> g_written;

inline int captureWrite(kvoDriver*, const void* data, int count, int)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    g_written.emplace_back(p, p + count);
    return count;
}

class Station {
public:
    Station(const std::string& module, const std::string& devices, const std::string& props = "",
            const std::string& ini = kTestIni)
    {
        pinTimeZone();
        cwd_.writeIni(ini);
        host_ = kvohost::Host::fromText(R"({ "node": { "mainServer": true, "log": "none" },
  "groups": [ { "lines": [ { "number": 1, "traceLevel": 4,
    "properties": { "module": ")" + module + R"(", )" + props +
                                            (props.find("\"t1\"") == std::string::npos ? R"("t1": 1000)" : R"("t0": 300)") +
                                            R"( }, "devices": )" + devices +
                                            " } ] } ] }",
                                        hostOptions());
        host_->services()->DriverWrite = &captureWrite;
        g_written.clear();
        memset(&drv_, 0, sizeof drv_);
        drv_.state = KVO_DRV_ACTIVE | KVO_DRV_WRITE;
        obj_.reset(new CMek101(host_->line(1), host_->services()));
        ok_ = obj_->Init();
        obj_->m_commPrg->InitChanal();
        obj_->SetTransport(&drv_);
        obj_->RoleSetUp();
        obj_->RoleConnected();
        obj_->m_tM101->chanState = M101_CHAN_MAIN;
    }
    ~Station()
    {
        obj_.reset();
        dumpOnFailure(*host_);
    }
    bool ok() const { return ok_; }
    CMek101* obj() { return obj_.get(); }
    CDevKp* kp() { return obj_->m_devM101->m_kp; }
    CDevPu* pu() { return obj_->m_devM101->m_pu; }
    _T_M101* block() { return obj_->m_tM101; }
    CCommPrg101* commPrg() { return obj_->m_commPrg; }
    kvohost::Host& host() { return *host_; }
    kvoDriver& driver() { return drv_; }

    // Feeds a frame; returns what the station wrote meanwhile.
    std::vector<std::string> feed(const Bytes& b)
    {
        g_written.clear();
        kp()->RdDataChanal(b.data(), static_cast<int>(b.size()));
        return written();
    }
    // What was written since the last feed or clear.
    std::vector<std::string> written() const
    {
        std::vector<std::string> out;
        for (const Bytes& w : g_written)
            out.push_back(iec101peer::hex(w));
        return out;
    }
    void clearWritten() { g_written.clear(); }
    // What a restart message does to the role's lists: reset, the output list
    // read again, the role set up again.
    void restart()
    {
        obj_->RoleReset();
        obj_->m_commPrg->ReadDataKp();
        obj_->RoleSetUp();
    }

private:
    TempCwd cwd_;
    std::unique_ptr<kvohost::Host> host_;
    std::unique_ptr<CMek101> obj_;
    kvoDriver drv_;
    bool ok_ = false;
};

}  // namespace iec101test

#endif
