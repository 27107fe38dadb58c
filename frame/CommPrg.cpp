// Common program services of a line (see CommPrg.h).
#include "CommPrg.h"

#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "KvoFormat.h"
#include "PropKeys.h"

// Default settings file name, used by CCommPrg's constructor when no other name is passed;
// ReadConfig looks for it in the process's current directory.
const char* const CCommPrg::kIniFile101 = "KvoOrv101.ini";

namespace {

// Debug-mask bits of the frame, in console order.
const TraceBitDesc kTraceBits[] = {
    {0, "Бит 1 - Трассировка приема", "Включена трассировка приема"},
    {1, "Бит 2 - Трассировка передачи", "Включена трассировка передачи"},
    {2, "Бит 3 - Трассировка ошибочных сообщений", "Включена трассировка ошибочных сообщений"},
    {3, "Бит 4 - Трассировка прием/передача канальная", "Включена трассировка прием/передача канальная"},
    {4, "Бит 5 - Трассировка разбор/подготовка", "Включена трассировка разбор/подготовка"},
    {5, "Бит 6 - Трассировка диагностических сообщений", "Включена трассировка диагностических сообщений"},
    {6, "Бит 7 - Трассировка <<Подписки>>", "Включена трассировка <<Подписка>>"},
    {7, "Бит 8 - Трассировка обработки очередей", "Включена трассировка обработка очередей"},
    {11, "Бит 12 - Трассировка режима команд в лог.файл", "Включена трассировка режима команд в лог.файл"},
    {12, "Бит 13 - Трассировка контролируемых тег", "Включена трассировка контролируемых тег"},
    {13, "Бит 14 - Трассировка счетчиков прм/обр/прд", "Включена трассировка счетчиков прм/обр/прд"},
    {14, "Бит 15 - Трассировка всех адресов на приеме", "Включена трассировка всех адресов на приеме"},
    {15, "Бит 16 - Трассировка всех адресов на передачу", "Включена трассировка всех адресов на передачу"},
};

// 0xC004 = 0x8000 + 0x4000 + 0x4 sets bits 15, 14 and 2 of the table above: tracing of all
// addresses on transmit and on receive, and error tracing.
const uint32_t kDefaultMask = 0xC004;
// Period in ms, the scale of m_ciklWrCnt; CIKL_WR_CNT gives seconds and is multiplied by 1000, so
// this is 10 s.
const int64_t kDefaultCiklWr = 10000;

}  // namespace

// The trace switches here are only starting values; ObrDebugMask later overwrites every switch
// that has a bit in the table. The three monitored maps are created here and deleted only by the
// destructor.
CCommPrgBase::CCommPrgBase(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr)
    : m_srv(srv), m_line(line), m_scr(scr),
      m_bServerMain(0), m_bServerMainOld(0),
      m_bTrRecv(0), m_bTrSend(0), m_bTrError(1), m_bTrChannel(0), m_bTrParse(0),
      m_bTrDiag(0), m_bTrSubscr(0), m_bTrQueue(0), m_bTrCmdLog(0), m_bTrMonitored(0),
      m_bTrCounters(0), m_bTrAllRecv(0), m_bTrAllSend(0),
      m_debugMask(kDefaultMask), m_debugMaskCfg(kDefaultMask),
      m_ciklWrCnt(kDefaultCiklWr), m_nextCiklWr(0),
      m_CntrAsduListIn(new CntrAsduMap), m_CntrAsduListOut(new CntrAsduMap),
      m_CntrAsduListCmd(new CntrAsduMap)
{
    // Set in the body, not the initializer list, because m_dt is declared after m_nextCiklWr and
    // is not yet constructed there. It always uses the 10 s default, since a configured
    // CIKL_WR_CNT is read only later by Start.
    m_nextCiklWr = GetNewMS64(kDefaultCiklWr);
}

CCommPrgBase::~CCommPrgBase()
{
    // The maps own their items, so the items are freed before the maps themselves are deleted.
    ResetCntrAsduListIn();
    ResetCntrAsduListOut();
    ResetCntrAsduListCmd();
    delete m_CntrAsduListIn;
    delete m_CntrAsduListOut;
    delete m_CntrAsduListCmd;
    m_CntrAsduListIn = m_CntrAsduListOut = m_CntrAsduListCmd = nullptr;
}

// m_noOctets starts at 3, the widest address (0xFFFFFF), until the protocol sets it. A null
// iniFile skips Start: virtual calls made from a base constructor reach only the base versions.
CCommPrg::CCommPrg(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr, const char* iniFile)
    : CCommPrgT<_DataKp>(line, srv, scr), m_noOctets(3)
{
    if (iniFile)
        Start(iniFile);
}

// The order matters: ReadConfig sets m_debugMask, ObrDebugMask copies its bits into the switches,
// and InfoTras lists the switches that are then on.
void CCommPrgBase::Start(const char* iniFile)
{
    ReadConfig(iniFile);
    ObrDebugMask();
    InfoTras();
}

// ---- settings file -----------------------------------------------------------

int CCommPrgBase::ReadConfig(const char* fileName)
{
    std::string path;
    // If getcwd fails, path stays empty and the name is looked up as "/name" from the root.
    // Example: cwd "/work" and "KvoOrv101.ini" give "/work/KvoOrv101.ini".
    std::vector<char> cwd(PATH_MAX + 1, '\0');
    if (getcwd(cwd.data(), cwd.size()))
        path = cwd.data();
    path += "/";
    path += fileName ? fileName : "";
    return ReadConfigPath(path);
}

int CCommPrgBase::ReadConfigPath(const std::string& path)
{
    // Binary mode, so CR bytes reach the line splitter below unchanged.
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "Ошибка открытия файла %s", path.c_str());
        return 1;
    }
    // The file is handled as one zero-terminated text: reading ends at its
    // first zero byte, so a file that never ends (a link to a device) is
    // bounded as well.
    std::string data;
    char buf[4096];
    size_t n;
    bool failed = false;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        const void* nul = memchr(buf, '\0', n);
        if (nul) {
            data.append(buf, static_cast<const char*>(nul) - buf);
            break;
        }
        data.append(buf, n);
    }
    // A zero from fread means end of file or an error. After a break at a zero byte, n is nonzero
    // and no error check is made.
    if (!n)
        failed = ferror(f) != 0;
    fclose(f);
    // An empty file, or one whose first byte is zero, is reported as a read error and returns 1,
    // the same as an unopenable file.
    if (failed || data.empty()) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "Ошибка чтения файла %s", path.c_str());
        return 1;
    }
    // Every CR and every LF ends a line, so CRLF yields an empty segment that the end > pos test
    // skips. Example "A=1\r\nB=2": the first line ends at 3, pos 4 is the LF and is skipped, and
    // the next line starts at 5.
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = data.size();
        if (end > pos) {
            std::string ln = data.substr(pos, end - pos);
            // Only the first '=' splits the line, and the key is not trimmed, so "DEBUG_MASK =1"
            // has the key "DEBUG_MASK " and is not recognised. The value may itself contain '='.
            size_t eq = ln.find('=');
            // a line without "=" is no setting
            if (eq != std::string::npos)
                ReadConfigKey(ln.substr(0, eq), ln.substr(eq + 1));
        }
        // At the last line end equals data.size(), so pos goes past the size and the loop stops.
        pos = end + 1;
    }
    // Returns 0 even when no known key was found; ReadConfigKey's result is not used here.
    return 0;
}

bool CCommPrgBase::ReadConfigKey(const std::string& key, const std::string& value)
{
    // a value is one number, blanks around it allowed: "C004 junk", "1.5" or
    // "1e18" are refused whole, not read up to their first odd character
    if (key == "DEBUG_MASK") {
        int64_t mask;
        // The mask must be hex in 0..UINT32_MAX. On refusal both mask copies keep their earlier
        // value.
        if (!kvoshared::ParseNumber(value, 16, 0, UINT32_MAX, &mask)) {
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "%s=%s: не шестнадцатеричное число, маска остается 0x%X",
                             key.c_str(), value.c_str(), m_debugMask);
            return true;
        }
        // Bit 2 (error tracing) is always forced on: "0" becomes 0x4 and "C000" becomes 0xC004.
        // The current mask and the configured copy get the same value.
        m_debugMask = m_debugMaskCfg = static_cast<uint32_t>(mask) | 0x4;
        return true;
    }
    if (key == "CIKL_WR_CNT") {
        int64_t sec;
        // Example: "5" gives 5000 ms. INT_MAX * 1000 still fits in int64_t. m_nextCiklWr is not
        // moved here.
        if (!kvoshared::ParseNumber(value, 10, 1, INT_MAX, &sec)) {
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "%s=%s: нужно целое число секунд не меньше 1, период остается %lld мс",
                             key.c_str(), value.c_str(), static_cast<long long>(m_ciklWrCnt));
            return true;
        }
        m_ciklWrCnt = sec * 1000;
        return true;
    }
    // False lets an override know the base did not handle the key, so it can check its own keys.
    return false;
}

// ---- debug mask and console texts --------------------------------------------

const TraceBitDesc* CCommPrgBase::TraceBits(size_t* count) const
{
    *count = sizeof kTraceBits / sizeof kTraceBits[0];
    return kTraceBits;
}

// Bits 8-10 and every bit above 15 have no switch; callers check for nullptr and skip them.
unsigned char* CCommPrgBase::TraceSwitch(unsigned bit)
{
    switch (bit) {
    case 0: return &m_bTrRecv;
    case 1: return &m_bTrSend;
    case 2: return &m_bTrError;
    case 3: return &m_bTrChannel;
    case 4: return &m_bTrParse;
    case 5: return &m_bTrDiag;
    case 6: return &m_bTrSubscr;
    case 7: return &m_bTrQueue;
    case 11: return &m_bTrCmdLog;
    case 12: return &m_bTrMonitored;
    case 13: return &m_bTrCounters;
    case 14: return &m_bTrAllRecv;
    case 15: return &m_bTrAllSend;
    default: return nullptr;
    }
}

// Works through the virtual table and switch lookup, so a driver's own bits are applied too.
// Example: mask 0xC004 turns m_bTrError, m_bTrAllRecv and m_bTrAllSend on and every other switch
// in the base table off.
void CCommPrgBase::ObrDebugMask()
{
    size_t n;
    const TraceBitDesc* t = TraceBits(&n);
    for (size_t i = 0; i < n; ++i) {
        unsigned char* sw = TraceSwitch(t[i].bit);
        if (sw)
            *sw = (m_debugMask >> t[i].bit) & 1;
    }
    // Bit 11 sets m_scr's m_bAlsoLog as well as m_bTrCmdLog.
    if (m_scr)
        m_scr->m_bAlsoLog = (m_debugMask >> 11) & 1;
}

// Table order; bits whose help is nullptr print nothing.
void CCommPrgBase::FuncKeyToScr()
{
    size_t n;
    const TraceBitDesc* t = TraceBits(&n);
    for (size_t i = 0; i < n; ++i)
        if (t[i].help)
            m_scr->AddToScr(t[i].help, KVO_TRACE_INFO);
}

void CCommPrgBase::InfoHelp()
{
    // the second column: a line only where extra addresses exist
    static const struct {
        const char* text;
        bool extra;
    } lines[] = {
        {" ", false},
        {"Обрабатываемые команды:", false},
        {"HELP - Обрабатываемые команды", false},
        {"INFO - Информация о состоянии направления", false},
        {"DBG - Информация о включенных трассировках", false},
        {"ADR=... - Добавление доп. адреса на контроль", true},
        {"CLS - Очистка списка доп. контролируемых адресов", true},
        {"CMD=0x... - Битовая маска трассировок", false},
    };
    // The base class returns true, so ADR and CLS are listed unless a driver overrides
    // HasExtraAddresses.
    const bool extra = HasExtraAddresses();
    for (const auto& l : lines)
        if (extra || !l.extra)
            m_scr->AddToScr(l.text, KVO_TRACE_INFO);
    FuncKeyToScr();
}

// Numbers come out in ascending key order. A line is flushed as soon as it passes 127 characters,
// so it can reach 127 plus one number. The last part is always sent, which means an empty list
// prints one empty line.
void CCommPrgBase::ListToScr(const CntrAsduMap* list)
{
    std::string ln;
    // 16 bytes hold any int plus the comma: "-2147483648," is 12 characters.
    char num[16];
    for (const auto& e : *list) {
        snprintf(num, sizeof num, "%d,", static_cast<int>(e.second->no));
        ln += num;
        if (ln.size() > 127) {
            m_scr->AddToScr(ln.c_str(), KVO_TRACE_INFO);
            ln.clear();
        }
    }
    m_scr->AddToScr(ln.c_str(), KVO_TRACE_INFO);
}

void CCommPrgBase::InfoTras()
{
    m_scr->AddToScr(" ", KVO_TRACE_INFO);
    m_scr->AddToScr(TrasHeading(), KVO_TRACE_INFO);
    size_t n;
    const TraceBitDesc* t = TraceBits(&n);
    const char* allRecv = nullptr;
    const char* allSend = nullptr;
    // The texts of bits 14 and 15 are held back and printed only below, in place of the monitored
    // lists of their direction.
    for (size_t i = 0; i < n; ++i) {
        unsigned char* sw = TraceSwitch(t[i].bit);
        if (t[i].bit == 14) {
            allRecv = t[i].dbg;
            continue;
        }
        if (t[i].bit == 15) {
            allSend = t[i].dbg;
            continue;
        }
        // A bit with no switch, a switch that is off, or no DBG text prints nothing.
        if (sw && *sw && t[i].dbg)
            m_scr->AddToScr(t[i].dbg, KVO_TRACE_INFO);
    }
    const bool extra = HasExtraAddresses();
    if (m_bTrAllRecv) {
        if (allRecv)
            m_scr->AddToScr(allRecv, KVO_TRACE_INFO);
    } else {
        // While all-address receive tracing is on, the receive lists are not shown at all, because
        // every address is traced anyway.
        if (!m_CntrAsduListIn->empty()) {
            m_scr->AddToScr(CntrHeading(true), KVO_TRACE_INFO);
            ListToScr(m_CntrAsduListIn);
        }
        if (extra && !m_CntrAsduListCmd->empty()) {
            m_scr->AddToScr("Список контролируемых доп. адресов на приеме:", KVO_TRACE_INFO);
            ListToScr(m_CntrAsduListCmd);
        }
    }
    if (m_bTrAllSend) {
        if (allSend)
            m_scr->AddToScr(allSend, KVO_TRACE_INFO);
        // All-address transmit tracing replaces both transmit lists, so nothing more is printed.
        return;
    }
    if (!m_CntrAsduListOut->empty()) {
        m_scr->AddToScr(CntrHeading(false), KVO_TRACE_INFO);
        ListToScr(m_CntrAsduListOut);
    }
    // The console's extra addresses count for both directions, so the same list is printed again
    // under the transmit heading.
    if (extra && !m_CntrAsduListCmd->empty()) {
        m_scr->AddToScr("Список контролируемых доп. адресов на передачу:", KVO_TRACE_INFO);
        ListToScr(m_CntrAsduListCmd);
    }
}

const char* CCommPrgBase::CntrHeading(bool in) const
{
    return in ? "Список контролируемых адресов на приеме:" : "Список контролируемых адресов на передачу:";
}

const char* CCommPrgBase::TrasHeading() const
{
    return "Информация о включенных трассировках";
}

bool CCommPrgBase::HasExtraAddresses() const
{
    return true;
}

// ---- values -----------------------------------------------------------------------

kvoTag* CCommPrgBase::FindLineTag(uint32_t tagId)
{
    // A missing line, group or node gives nullptr without calling the host.
    kvoLineGroup* group = m_line ? m_line->group : nullptr;
    kvoNode* node = group ? group->node : nullptr;
    if (!node)
        return nullptr;
    kvoTag* tag = m_srv->TagFind(node, tagId);
    // TagFind may return a tag of this id that belongs to another line; the chain is walked until
    // a tag of m_line is found, or to its end.
    while (tag && tag->line != m_line)
        tag = tag->next;
    return tag;
}

void CCommPrgBase::FormReqToServ(int tagId, double dt, double dtcp, double value, int flags,
                             unsigned char kind)
{
    kvoTag* tag = FindLineTag(static_cast<uint32_t>(tagId));
    if (!tag) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "FormReqToServ. Тег:%d == NULL", tagId);
        return;
    }
    // Only value tags are written; any other kind is refused with a trace.
    if (tag->kind != KVO_TAG_VALUE) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "FormReqToServ. Необрабатываемый тип тега:%d/%d", tagId, static_cast<int>(tag->kind));
        return;
    }
    // If no variant can be had, nothing is written and no trace is made.
    kvoVariant* v = m_srv->VariantNew();
    if (!v)
        return;
    v->DT = dt;
    v->DTCP = dtcp;
    v->FLAG = static_cast<uint32_t>(flags);
    v->cot = 0;
    // Kind 1 writes a bool of 0 or 1; every other kind writes the double unchanged. The callers
    // pass 1 for TS and 2 for TI.
    if (kind == 1) {
        v->TYPE = KVO_TYPE_BOOL;
        v->VALUE.b = value != 0.0 ? 1 : 0;   // a NaN counts as set
    } else {
        v->TYPE = KVO_TYPE_DOUBLE;
        v->VALUE.d = value;
    }
    m_srv->TagWrite(tag, v);
    // The variant is freed right after TagWrite, so each write allocates a new one.
    m_srv->VariantFree(v);
}

void CCommPrgBase::WrArchTS(int tagId, bool value, bool stamp)
{
    // Tag id 0 writes nothing and traces nothing.
    if (tagId == 0)
        return;
    // Without a stamp both times are 0.0; with one, DT and DTCP get the same moment.
    double t = stamp ? m_dt.OrvTimeNow() : 0.0;
    FormReqToServ(tagId, t, t, value ? 1.0 : 0.0, 0, 1);
    // The trace is printed even when FormReqToServ refused the tag and wrote nothing.
    if (m_bTrDiag)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Запись служебного ТС. N:%d Зн:%d", tagId, value ? 1 : 0);
}

void CCommPrgBase::WrArchTI(int tagId, float value, bool stamp)
{
    if (tagId == 0)
        return;
    double t = stamp ? m_dt.OrvTimeNow() : 0.0;
    // The float is widened to double; kind 2 makes it a double value.
    FormReqToServ(tagId, t, t, static_cast<double>(value), 0, 2);
    if (m_bTrDiag)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Запись служебного ТИ. N:%d Зн:%-6.3f", tagId, static_cast<double>(value));
}

double CCommPrgBase::dVar(const kvoVariant* v)
{
    // A null variant, or a type other than bool, int or double, gives 0.0.
    if (!v)
        return 0.0;
    switch (v->TYPE) {
    case KVO_TYPE_BOOL: return static_cast<double>(v->VALUE.b);
    case KVO_TYPE_INT: return static_cast<double>(v->VALUE.i);
    case KVO_TYPE_DOUBLE: return v->VALUE.d;
    default: return 0.0;
    }
}

void CCommPrg::TakeValue(_DataKp* item, const kvoVariant* v, int64_t lifeMs)
{
    item->bInit = 1;
    item->dt = v->DT;
    item->dtcp = v->DTCP;
    item->value = dVar(v);
    // The cast through uint32_t zero-extends, so flags is never negative: FLAG 0x80000000 becomes
    // 2147483648.
    item->flags = (int64_t)(uint32_t)v->FLAG;
    // Only the value part is set; type, no, tagId and device keep the item's identity from
    // ReadDataKp.
    item->deadline = GetNewMS64(lifeMs);
}

void CCommPrgBase::TellExpired(ExpiryCount& c, const char* name)
{
    // A quick exit before the clock is read.
    if (c.pending == 0)
        return;
    // When the last trace was less than a second ago, Due returns 0 and the count keeps growing
    // until a later call tells it.
    if (const uint64_t n = c.Due(GetNewMS64(0)))
        m_scr->AddToScrF(KVO_TRACE_WARNING, "Истек ТО. Удалено из очереди %s записей:%llu", name,
                         static_cast<unsigned long long>(n));
}

int64_t CCommPrgBase::GetNewMS64(int64_t ms)
{
    // GetNewMS64(0) is "now" on the same clock, so a deadline can be compared against it directly.
    return m_dt.OrvDeadlineNow() + ms;
}

bool CCommPrgBase::GetServerStatus()
{
    kvoLineGroup* group = m_line ? m_line->group : nullptr;
    kvoNode* node = group ? group->node : nullptr;
    // Any missing link in line, group or node means not main. m_bServerMainOld is not touched
    // here.
    m_bServerMain = node && (kvoNodeFlags(node) & KVO_NODE_MAIN_SERVER) ? 1 : 0;
    return m_bServerMain != 0;
}

bool CCommPrgBase::GetM_S()
{
    kvoLineGroup* group = m_line ? m_line->group : nullptr;
    // True only when this line is its group's main line; a missing line or group gives false.
    return group && kvoGroupMainLine(group) == m_line;
}

int64_t MaxObjectAddress(uint32_t noOctets)
{
    // 1 octet gives 255 and 2 give 65535; 0 gives 0. The clamp at 3 also keeps the shift below 64
    // bits for large counts.
    return noOctets >= 3 ? 0xFFFFFF : (int64_t(1) << (8 * noOctets)) - 1;
}

kvoshared::SettingKey ObjectAddressKey(const char* key, int32_t* field, uint32_t noOctets)
{
    using namespace kvoshared;
    // Vital marks a refusal as fatal for the tag, so ReadDataKp skips it; the range is
    // 0..MaxObjectAddress.
    return Vital(WithRange(IntKey(key, field, 0, MaxObjectAddress(noOctets)), "fits the object address length"));
}

OutputTagKeys::OutputTagKeys(uint32_t noOctets)
{
    using namespace kvoshared;
    // The keys hold addresses of this object's own fields, so ReadKeys fills no, function and
    // valLD in place; a copy would still point at the original's fields.
    keys[0] = ObjectAddressKey("no", &no, noOctets);
    keys[1] = IntKey("function", &function, 0, 255);
    keys[2] = IntKey("valLD", &valLD, 0, 3);
}

int CCommPrg::ReadDataKp()
{
    // A lifetime of 0 makes each item's deadline "now".
    return ReadDataKpFor(0);
}

int CCommPrg::ReadDataKpFor(int64_t lifeMs)
{
    m_scr->AddToScr("Выполняю чтение данных тег...", KVO_TRACE_INFO);
    // The list and the skipped set are rebuilt from scratch each time.
    ResetDataOutList();
    m_skippedOut.clear();
    uint32_t nDev = m_line ? m_line->nDevices : 0;
    kvoDevice** devs = nDev ? m_line->devices : nullptr;
    for (uint32_t d = 0; devs && d < nDev; ++d) {
        kvoDevice* dev = devs[d];
        if (!dev)
            continue;
        uint32_t nOut = dev->outCount;
        kvoTag** tags = dev->outTags;
        for (uint32_t i = 0; tags && i < nOut; ++i) {
            kvoTag* tag = tags[i];
            if (!tag)
                continue;
            // The break ends only this device's loop. Each later device breaks again at its first
            // non-null tag, so no more items are added, yet the method still reports success.
            if (kvoshared::LineFinishing(m_line))
                break;
            OutputTagKeys k(m_noOctets);
            kvoshared::KeyResult r[3];
            const std::string where = KvoFormat("Тег:%d", static_cast<int>(tag->id));
            kvoshared::ReadKeys(m_srv, tag->propHandle, k.keys, m_scr, where, r);
            // at address 0 its values would leave as another object's
            if (kvoshared::VitalRefused(k.keys, r, k.n)) {
                m_scr->AddToScrF(KVO_TRACE_ERROR, "%s. Тег не обрабатывается", where.c_str());
                // The id is remembered so that callers can tell a refused tag from one that is
                // merely absent from m_DataOutList.
                m_skippedOut.insert(tag->id);
                continue;
            }
            const int no = k.no, function = k.function, valLD = k.valLD;
            // has records whether the host holds a value. When TagValue gives null, the item stays
            // zero-filled by new _DataKp().
            bool has = kvoTagValue(tag) != nullptr;
            kvoVariant* v = m_srv->TagValue(tag);
            _DataKp* item = new _DataKp();
            if (v) {
                item->dt = v->DT;
                item->dtcp = v->DTCP;
                item->flags = v->FLAG;
                item->value = dVar(v);
            }
            // Both type and function come from the "function" property.
            item->type = static_cast<uint32_t>(function);
            item->function = static_cast<uint32_t>(function);
            item->deadline = GetNewMS64(lifeMs);
            item->device = d;
            item->bInit = has ? 1 : 0;
            item->valLD = valLD;
            item->no = no;
            item->tagId = tag->id;
            // Keyed by tag id: a later tag with the same id frees and replaces the earlier item.
            _DataKp*& slot = (*m_DataOutList)[item->tagId];
            delete slot;
            slot = item;
        }
    }
    m_scr->AddToScr("Выполнено", KVO_TRACE_INFO);
    return 0;
}

int CCommPrgBase::InitChanal()
{
    // A virtual call, so the driver's ReadDataKp runs; the server state is read only when it
    // succeeded.
    int r = ReadDataKp();
    if (r == 0)
        GetServerStatus();
    return r;
}

void CCommPrgBase::AnswerCommand(kvoTag* tag, uint8_t code, bool ack)
{
    kvoVariant* v = m_srv->VariantNew();
    if (!v)
        return;
    // The times come from the host's TimeNow, not from m_dt.
    double now = m_srv->TimeNow();
    v->DT = now;
    v->DTCP = now;
    v->FLAG = 0;
    v->TYPE = KVO_TYPE_BOOL;
    // The command byte is stored in the bool field of a bool-typed variant.
    v->VALUE.b = code;
    v->cot = ack ? COT_CMD_ACK : COT_CMD_NACK;
    m_srv->TagWrite(tag, v);
    m_srv->VariantFree(v);
}

// ---- monitored addresses ---------------------------------------------------------

void CCommPrgBase::RebuildCntrList(bool in)
{
    CntrAsduMap* list = in ? m_CntrAsduListIn : m_CntrAsduListOut;
    const char* added = in ? "Тег:%d добавлен в список контроля параметров на приеме" : "Тег:%d добавлен в список контроля параметров на передачу";
    const char* removed = in ? "Тег:%d удален из списка контроля параметров на приеме" : "Тег:%d удален из списка контроля параметров на передачу";

    // Mark and sweep: every entry found or created is marked 1, unmarked entries are freed below,
    // and marks are reset to 0 for the next rebuild.
    uint32_t nDev = m_line ? m_line->nDevices : 0;
    kvoDevice** devs = nDev ? m_line->devices : nullptr;
    for (uint32_t d = 0; devs && d < nDev; ++d) {
        kvoDevice* dev = devs[d];
        if (!dev)
            continue;
        uint32_t n = in ? dev->inCount : dev->outCount;
        kvoTag** tags = in ? dev->inTags : dev->outTags;
        for (uint32_t i = 0; tags && i < n; ++i) {
            kvoTag* tag = tags[i];
            // Returning here skips the sweep, so entries the loop did not reach stay in the list.
            if (kvoshared::LineFinishing(m_line))
                return;
            // the host changes tag flags while the line runs
            if (!tag || !(kvoLoad32(tag, offsetof(kvoTag, flags)) & KVO_TAGF_MONITORED))
                continue;
            uint32_t key = 0;
            // A tag with no item in the value list is not monitored; for example, an output tag
            // ReadDataKp skipped for a refused address.
            if (!CntrItemKey(in, tag->id, &key))
                continue;
            auto c = list->find(key);
            // Tags that share a key share one entry, which keeps the first tag's id.
            if (c != list->end()) {
                c->second->mark = 1;
                continue;
            }
            // Created already marked, so the sweep below keeps it.
            _CntrAsdu* e = new _CntrAsdu{key, tag->id, 1};
            (*list)[key] = e;
            if (m_bTrMonitored)
                m_scr->AddToScrF(KVO_TRACE_INFO, added, static_cast<int>(e->tagId));
        }
    }
    for (auto it = list->begin(); it != list->end();) {
        if (it->second->mark) {
            it->second->mark = 0;
            ++it;
            continue;
        }
        if (m_bTrMonitored)
            m_scr->AddToScrF(KVO_TRACE_INFO, removed, static_cast<int>(it->second->tagId));
        delete it->second;
        it = list->erase(it);
    }
}

void CCommPrgBase::ObrCntrAsduIn() { RebuildCntrList(true); }
void CCommPrgBase::ObrCntrAsduOut() { RebuildCntrList(false); }

bool CCommPrgBase::TagInCntrListIn(int no)
{
    // A negative address wraps to a large unsigned key. The extra console addresses match in both
    // directions.
    uint32_t k = static_cast<uint32_t>(no);
    return m_CntrAsduListIn->count(k) || m_CntrAsduListCmd->count(k);
}

bool CCommPrgBase::TagInCntrListOut(int no)
{
    uint32_t k = static_cast<uint32_t>(no);
    return m_CntrAsduListOut->count(k) || m_CntrAsduListCmd->count(k);
}

// ResetMap frees each item and empties the map; the map itself stays in place for reuse.
void CCommPrgBase::ResetCntrAsduListIn() { ResetMap(m_CntrAsduListIn); }
void CCommPrgBase::ResetCntrAsduListOut() { ResetMap(m_CntrAsduListOut); }
void CCommPrgBase::ResetCntrAsduListCmd() { ResetMap(m_CntrAsduListCmd); }
