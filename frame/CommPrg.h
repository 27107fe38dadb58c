// Common program services of a line: settings file, debug mask and trace
// switches, console texts, value writes to host tags, deadlines, main-server
// state, the line's output-tag value map and the monitored-address lists.
//
// A driver that keeps more in this object (value maps, send queues, own trace
// bits, own settings keys) derives from CCommPrg and overrides the virtual
// operations below; a driver whose value items have a layout of its own
// derives from CCommPrgT over its item type.
#ifndef COMM_PRG_H
#define COMM_PRG_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>

#include "DevScr.h"
#include "OrvDT.h"
#include "PropKeys.h"
#include "kvoMod.h"

// One process value; allocated singly (zero-filled), owned by the one map or
// queue that holds it.
struct _DataKp {
    double dt;          // time of the value (host DT)
    double dtcp;        // second time (host DTCP)
    double value;       // CCommPrg::dVar of the host value
    int64_t flags;      // host FLAG word, zero-extended
    uint32_t type;      // ASDU type ("function")
    int64_t deadline;   // GetNewMS64 scale
    uint32_t device;    // device index on the line
    uint8_t bInit;      // the tag has a value
    int32_t valLD;      // decimals of a scaled value
    uint32_t function;  // tag property "function"
    int32_t no;         // information object address
    uint32_t tagId;     // host tag id
};

// One monitored entry: its key (object address, or tag id where the driver
// keys its lists so), the tag and the rebuild mark.
struct _CntrAsdu {
    uint32_t no;
    uint32_t tagId;
    uint8_t mark;
};

typedef std::map<uint32_t, _DataKp*> DataKpMap;      // owns its items
typedef std::map<uint32_t, _CntrAsdu*> CntrAsduMap;  // owns its items

// One debug-mask bit of a driver's trace table.
struct TraceBitDesc {
    unsigned bit;         // 0-based bit of the debug mask
    const char* help;     // "HELP" line, or nullptr
    const char* dbg;      // "DBG" line, or nullptr
};

// Items a queue's expiry dropped that are not yet told.
struct ExpiryCount {
    uint64_t pending = 0;
    int64_t toldAt = 0;       // deadline clock of the last trace; 0 never

    // The count to tell now (then cleared), or 0: at most once a second.
    uint64_t Due(int64_t now)
    {
        if (pending == 0 || (toldAt != 0 && now - toldAt < 1000))
            return 0;
        const uint64_t n = pending;
        pending = 0;
        toldAt = now;
        return n;
    }
};

// The common services without the value lists: everything that does not
// depend on the item type a driver keeps in them.
class CCommPrgBase
{
public:
    CCommPrgBase(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr);
    virtual ~CCommPrgBase();

    // ---- settings file ------------------------------------------------------
    // The file in the process's current directory; 0 read, 1 cannot open/read.
    int ReadConfig(const char* fileName);
    // The same for a full path (what ReadConfig does after building the path).
    int ReadConfigPath(const std::string& path);
    // One "key=value" line; true when the key is known.  A value that is not
    // one number in the key's range (blanks around it allowed) keeps the
    // previous one, traced at level 2 with the key.  Drivers add keys by
    // overriding and falling back to this.
    virtual bool ReadConfigKey(const std::string& key, const std::string& value);

    // ---- debug mask, trace switches, console texts --------------------------
    virtual void ObrDebugMask();
    virtual void InfoHelp();
    virtual void InfoTras();
    virtual void FuncKeyToScr();
    // The driver's bit table in console order and the switch of each bit.
    virtual const TraceBitDesc* TraceBits(size_t* count) const;
    virtual unsigned char* TraceSwitch(unsigned bit);

    // ---- values ---------------------------------------------------------------
    // The tag of that id on this line (TagFind in the line's node, then the
    // chain of tags with that id); null when there is none.
    kvoTag* FindLineTag(uint32_t tagId);
    void FormReqToServ(int tagId, double dt, double dtcp, double value, int flags,
                       unsigned char kind);
    void WrArchTS(int tagId, bool value, bool stamp);
    void WrArchTI(int tagId, float value, bool stamp);
    static double dVar(const kvoVariant* v);

    // Deadline = monotonic ms clock + ms; a deadline has passed when it is
    // below GetNewMS64(0).
    int64_t GetNewMS64(int64_t ms);

    bool GetServerStatus();
    bool GetM_S();

    // The line's output tags into the driver's value list; 0.
    virtual int ReadDataKp() = 0;
    // Channel set-up at the start of a run: ReadDataKp, then, when it gave 0,
    // the server state.  Returns ReadDataKp's result (nonzero: failure).
    int InitChanal();

    // Answer of a command on its own tag: TYPE 1 with the command byte, both
    // times now, cot 10 (ack) or 11.
    void AnswerCommand(kvoTag* tag, uint8_t code, bool ack);

    // ---- monitored addresses --------------------------------------------------
    // Rebuild the monitored lists from the line's tags with flag 0x40.
    void ObrCntrAsduIn();
    void ObrCntrAsduOut();
    // The key is in the monitored list (or the console's extra addresses).
    bool TagInCntrListIn(int no);
    bool TagInCntrListOut(int no);
    // Heading of a monitored list in the trace list ("DBG").
    virtual const char* CntrHeading(bool in) const;
    // Heading of the trace list ("DBG").
    virtual const char* TrasHeading() const;
    // The line has the console's extra monitored addresses: ADR and CLS are
    // commands, HELP names them and DBG lists them.
    virtual bool HasExtraAddresses() const;

    void ResetCntrAsduListIn();
    void ResetCntrAsduListOut();
    void ResetCntrAsduListCmd();

    // ---- members --------------------------------------------------------------
    kvoSrvInterface* m_srv;
    kvoLine* m_line;
    CDevScr* m_scr;

    unsigned char m_bServerMain;
    unsigned char m_bServerMainOld;

    unsigned char m_bTrRecv;        // bit 0
    unsigned char m_bTrSend;        // bit 1
    unsigned char m_bTrError;       // bit 2
    unsigned char m_bTrChannel;     // bit 3
    unsigned char m_bTrParse;       // bit 4
    unsigned char m_bTrDiag;        // bit 5
    unsigned char m_bTrSubscr;      // bit 6
    unsigned char m_bTrQueue;       // bit 7
    unsigned char m_bTrCmdLog;      // bit 11
    unsigned char m_bTrMonitored;   // bit 12
    unsigned char m_bTrCounters;    // bit 13
    unsigned char m_bTrAllRecv;     // bit 14
    unsigned char m_bTrAllSend;     // bit 15

    uint32_t m_debugMask;
    uint32_t m_debugMaskCfg;
    int64_t m_ciklWrCnt;            // ms
    int64_t m_nextCiklWr;

    COrvDT m_dt;

    // created by the constructor, never replaced while the object lives
    CntrAsduMap* m_CntrAsduListIn;
    CntrAsduMap* m_CntrAsduListOut;
    CntrAsduMap* m_CntrAsduListCmd;

    // ---- queue expiry ------------------------------------------------------------
    // The items of queue `name` that an expiry dropped are told at level 3
    // with their count, at most once a second per queue, whatever the trace
    // switches: a line that loses values to its queue's life shows it.
    void TellExpired(ExpiryCount& c, const char* name);

    // ---- traced once per line -------------------------------------------------
    // True the first time what is asked on this line (an unknown key, a cut
    // list), false every later time.
    bool TraceOnce(const std::string& what) { return m_tracedOnce.insert(what).second; }
    // what TraceOnce and the unknown-key trace have seen ("<level>:<key>")
    std::set<std::string> m_tracedOnce;

protected:
    // ReadConfig of iniFile, ObrDebugMask, InfoTras.
    void Start(const char* iniFile);
    // the numbers of a monitored-address list, "%d," each, lines of <=127+
    void ListToScr(const CntrAsduMap* list);
    void RebuildCntrList(bool in);
    // The monitored key of the tag's item in the value list on receive (in)
    // or on transmit; false when that list has no item of the tag.
    virtual bool CntrItemKey(bool in, uint32_t tagId, uint32_t* key) const = 0;
    // frees every item of a map that owns its items, and empties it
    template <class Map>
    static void ResetMap(Map* m)
    {
        if (!m)
            return;
        for (auto& e : *m)
            delete e.second;
        m->clear();
    }

private:
    CCommPrgBase(const CCommPrgBase&) = delete;
    CCommPrgBase& operator=(const CCommPrgBase&) = delete;
};

// The value lists of the line's input and output tags (host tag id -> item,
// ascending tag id; each map owns its items), over the item type of a driver.
template <class Item>
class CCommPrgT : public CCommPrgBase
{
public:
    typedef std::map<uint32_t, Item*> ItemMap;

    CCommPrgT(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr)
        : CCommPrgBase(line, srv, scr), m_DataInList(new ItemMap), m_DataOutList(new ItemMap)
    {
    }
    ~CCommPrgT() override
    {
        ResetDataInList();
        ResetDataOutList();
        delete m_DataInList;
        delete m_DataOutList;
        m_DataInList = m_DataOutList = nullptr;
    }

    // What a monitored list is keyed by: the item's object address here; a
    // driver whose lists hold tag ids returns the tag id.
    virtual uint32_t CntrKey(const Item& item) const { return static_cast<uint32_t>(item.no); }

    void ResetDataInList() { ResetMap(m_DataInList); }
    void ResetDataOutList() { ResetMap(m_DataOutList); }

    // created by the constructor, never replaced while the object lives
    ItemMap* m_DataInList;
    ItemMap* m_DataOutList;

protected:
    bool CntrItemKey(bool in, uint32_t tagId, uint32_t* key) const override
    {
        const ItemMap* data = in ? m_DataInList : m_DataOutList;
        auto it = data->find(tagId);
        if (it == data->end() || !it->second)
            return false;
        *key = CntrKey(*it->second);
        return true;
    }
};

// The frame's common services: value lists of the frame's `_DataKp`.
// The greatest object address of noOctets octets (3 at most).
int64_t MaxObjectAddress(uint32_t noOctets);
// A tag key of an object address of noOctets octets: refused, it leaves the
// tag unusable (kept at 0 the tag would stand at another object's address).
kvoshared::SettingKey ObjectAddressKey(const char* key, int32_t* field, uint32_t noOctets);

// The keys of an output tag that the frame's value list reads, with their
// values: object address (of noOctets octets), ASDU type and the decimals of
// a scaled value.
struct OutputTagKeys : kvoshared::TagKeyTable<3> {
    int32_t no = 0;
    int32_t function = 0;
    int32_t valLD = 0;
    explicit OutputTagKeys(uint32_t noOctets);
};

class CCommPrg : public CCommPrgT<_DataKp>
{
public:
    static const char* const kIniFile101;   // "KvoOrv101.ini"

    // Reads iniFile, applies the mask and lists the traces in force.  A derived
    // class whose virtual operations take part in that start passes nullptr and
    // calls Start(iniFile) at the end of its own constructor.
    CCommPrg(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr,
             const char* iniFile = kIniFile101);

    // The output tags (kind 1) of every device into m_DataOutList.
    int ReadDataKp() override;
    // Octets of the line's object address: the widest "no" an output tag
    // may have (set by the protocol's Init).
    uint32_t m_noOctets;
    // Output tags the last ReadDataKp left out for a refused address.
    std::set<uint32_t> m_skippedOut;
    // A routed value into its list item: set, times, value, flags, and a
    // deadline lifeMs ahead.
    void TakeValue(_DataKp* item, const kvoVariant* v, int64_t lifeMs);

protected:
    // ReadDataKp with each item's deadline lifeMs ahead.
    int ReadDataKpFor(int64_t lifeMs);
};

#endif  // COMM_PRG_H
