// The one reader of line, device and tag properties: tables of keys with their
// types and ranges, the trace of a value that is refused, and the trace of a
// key that no table of its level knows.
#ifndef PROP_KEYS_H
#define PROP_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "kvoMod.h"

class CDevScr;

namespace kvoshared {

// Copies at most size-1 bytes of src (itself bounded by srcLen and its NUL) into
// dst and terminates it.
void CopyBounded(char* dst, size_t size, const char* src, size_t srcLen);

// A whole text as one integer in base 10 (an optional sign) or 16 (an optional
// "0x"): blanks around the number are allowed, anything else is not ("1.5",
// "1e18", "C004 junk" are no number).  False as well outside lo..hi.
bool ParseNumber(const std::string& text, int base, int64_t lo, int64_t hi, int64_t* out);

// One key of a driver's settings: its type, the member it fills and the values
// it may take.
struct SettingKey {
    enum Kind {
        Int,      // integer into int32_t (or uint32_t where lo >= 0)
        Seconds,  // integer seconds into int64_t milliseconds
        Millis,   // integer milliseconds into int64_t
        Flag,     // bool into uint8_t
        Text,     // text into char[size], NUL-terminated; an empty text, or one
                  // longer than size-1, is refused (cut, a host name could name
                  // another host)
    };
    const char* key;
    Kind kind;
    void* field;
    int64_t lo, hi;               // accepted values of the key, in its unit (Int, Seconds, Millis)
    size_t size;                  // Text: size of the field
    const int32_t* also;          // further accepted values outside [lo, hi], or null
    size_t nAlso;
    const char* range;            // the range in words where other keys set it, or null
    bool vital;                   // refused, it leaves its owner unusable (an address)
    bool numberText;              // Int: a text holding a whole decimal number counts as it
    const char* intFormat;        // Text: an integer N is taken as this format with N, or null
    bool label;                   // Text shown only in traces: any text, cut to the field
};

// The greatest answer time-out and open time of a line: IEC 60870-5-104's
// bound of its connection time-outs t0..t2 (255 s).  A line that waits longer
// for a silent peer, or stays closed longer, holds every value it passes.
constexpr int64_t kLongestWaitSec = 255;

// Table rows (the only way tables are written, so every field is set).
SettingKey IntKey(const char* key, void* field, int64_t lo, int64_t hi);
SettingKey SecondsKey(const char* key, int64_t* field, int64_t lo, int64_t hi);
SettingKey MillisKey(const char* key, int64_t* field, int64_t lo, int64_t hi);
SettingKey FlagKey(const char* key, uint8_t* field);
SettingKey TextKey(const char* key, char* field, size_t size);
// The same row that also takes the values of a list (service functions).
template <size_t N>
SettingKey WithAlso(SettingKey k, const int32_t (&values)[N])
{
    k.also = values;
    k.nAlso = N;
    return k;
}
// The same row whose range is set by other keys, described in words.
SettingKey WithRange(SettingKey k, const char* words);

// The same row whose refusal leaves its owner unusable: an address, which
// kept at its default would put the tag at another address.
SettingKey Vital(SettingKey k);

// An integer row that also takes a text holding a whole decimal number ("9600").
SettingKey OrNumberText(SettingKey k);
// A text row that also takes an integer N as the text printf makes of format
// and N (a serial port number: "/dev/ttyO%d"); a text too long for the field
// is refused as a given one is.
SettingKey OrNumberAs(SettingKey k, const char* format);
// A text row shown only in traces (a caption): taken as given, cut to its
// field, an empty one kept out as absent.
SettingKey Label(SettingKey k);

// What reading did with one key.
enum KeyResult : uint8_t {
    KeyAbsent,     // not there (or an empty label)
    KeyTaken,      // the member has the value
    KeyWrongType,  // there with another type: the member is unchanged
    KeyRefused,    // out of range: the member is unchanged
};

// Reads every key of the table present on the handle.  A key of another type,
// or a value outside its range, leaves its member unchanged and is traced at
// level 2 with source in front ("CMek103::Init. Недопустимое значение t1=-5.
// Значение не изменено"; a text: "... Недопустимое значение IPaddressD
// (пустой текст). ..." or "(длиннее 79 символов)"); with no console (scr
// null) nothing is traced.
// results (n entries, may be null) tells what happened to each key; the
// result is the number of keys refused for their type or value.
size_t ReadKeys(kvoSrvInterface* srv, kvoPropHandle h, const SettingKey* keys, size_t n, CDevScr* scr,
                const std::string& source, KeyResult* results = nullptr);
template <size_t N>
size_t ReadKeys(kvoSrvInterface* srv, kvoPropHandle h, const SettingKey (&keys)[N], CDevScr* scr,
                const std::string& source, KeyResult* results = nullptr)
{
    return ReadKeys(srv, h, keys, N, scr, source, results);
}

// A vital key of the table was there but refused (results as ReadKeys gave).
bool VitalRefused(const SettingKey* keys, const KeyResult* results, size_t n);

// The keys one level of properties knows: tables and single names.
struct KeyTable {
    const SettingKey* keys;
    size_t n;
};
template <size_t N>
KeyTable TableOf(const SettingKey (&keys)[N])
{
    return KeyTable{keys, N};
}

// The keys of one kind of tag over the values they fill: a tag's table
// derives from it and sets its rows in its constructor.  The rows point into
// the table, so it is never copied; the first n rows are in use (a table
// that serves several plug-ins may leave its last rows out).
template <size_t N>
struct TagKeyTable {
    SettingKey keys[N];
    size_t n = N;

    TagKeyTable() = default;
    TagKeyTable(const TagKeyTable&) = delete;
    TagKeyTable& operator=(const TagKeyTable&) = delete;
    KeyTable Table() const { return KeyTable{keys, n}; }
};

// Every tag key of a plug-in: the keys of its tables and the frame's "mrid"
// (autoconfiguration).  A tag key outside them is unknown.
std::vector<const char*> TagKeyNames(std::initializer_list<KeyTable> tables);

// Every key of the handle that none of the tables nor the names knows is
// traced at level 3, "<source>. Неизвестный ключ <key>", once per line and
// level: traced holds "<level>:<key>" of what was traced.  A key starting
// with "_" is a comment and never traced.
void TraceUnknownKeys(kvoSrvInterface* srv, kvoPropHandle h, std::initializer_list<KeyTable> tables,
                      const std::vector<const char*>& names, CDevScr* scr, const std::string& source,
                      const char* level, std::set<std::string>& traced);

// A tag's keys: read with the traces "Тег:<id>. ...", and the keys outside
// known traced once per line.  False when a vital key was refused: the tag
// is not set up ("Тег:<id>. Тег не обрабатывается").
bool ReadTagKeys(kvoSrvInterface* srv, const kvoTag* tag, const SettingKey* keys, size_t n,
                 const std::vector<const char*>& known, CDevScr* scr, std::set<std::string>& traced);

// The line is finishing: every loop over configuration entries asks it, so a
// finish ends the line within a second whatever the configuration's size.
inline bool LineFinishing(const kvoLine* line)
{
    return line && (kvoLineFlags(line) & KVO_LINE_FINISH) != 0;
}

// The distinct tags of one of the line's tag lists (name: "tagList1" ...)
// that are tags of the line, in list order.  A list that holds more (repeats,
// another line's tags) is traced once per line at level 3 with its counts;
// a line that is finishing gets what was gathered so far.
std::vector<kvoTag*> DistinctTags(const kvoLine* line, kvoTag* const* list, uint32_t count, const char* name,
                                  CDevScr* scr, std::set<std::string>* traced);

}  // namespace kvoshared

#endif  // PROP_KEYS_H
