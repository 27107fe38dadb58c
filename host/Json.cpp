// JSON reading of the host configuration, in file order and with number kinds.
#include "Json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Host.h"

namespace kvohost {

const JValue* JValue::get(const std::string& key) const
{
    for (const auto& m : members)
        if (m.first == key)
            return &m.second;
    return nullptr;
}

const char* JValue::kindName(Kind k)
{
    switch (k) {
    case Null: return "null";
    case Bool: return "a boolean";
    case Int: return "an integer";
    case Double: return "a double";
    case String: return "a text";
    case Array: return "an array";
    case Object: return "an object";
    }
    return "?";
}

namespace {

// Every scalar and key of the (already validated) text becomes a tagged string:
// keys "\x01<9-digit ordinal><key>", so that the key order of QJsonObject is the
// file order and duplicates survive; texts "\x01s<text>"; numbers "\x01i<literal>"
// or "\x01d<literal>".
std::string tagScalars(const std::string& t)
{
    std::string out;
    out.reserve(t.size() * 2);
    size_t ordinal = 0;
    size_t p = 0;
    const size_t n = t.size();
    while (p < n) {
        char c = t[p];
        if (c == '"') {
            size_t q = p + 1;
            while (q < n && t[q] != '"')
                q += (t[q] == '\\') ? 2 : 1;
            std::string content = t.substr(p + 1, q - p - 1);
            p = q + 1;
            size_t r = p;
            while (r < n && (t[r] == ' ' || t[r] == '\t' || t[r] == '\n' || t[r] == '\r'))
                ++r;
            if (r < n && t[r] == ':') {
                char buf[16];
                snprintf(buf, sizeof buf, "%09zu", ordinal++);
                out += "\"\\u0001";
                out += buf;
            } else {
                out += "\"\\u0001s";
            }
            out += content;
            out += '"';
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t q = p;
            bool dbl = false;
            while (q < n && strchr("+-0123456789.eE", t[q]) && t[q] != '\0') {
                if (t[q] == '.' || t[q] == 'e' || t[q] == 'E')
                    dbl = true;
                ++q;
            }
            out += dbl ? "\"\\u0001d" : "\"\\u0001i";
            out.append(t, p, q - p);
            out += '"';
            p = q;
        } else {
            out += c;
            ++p;
        }
    }
    return out;
}

JValue convert(const QJsonValue& v)
{
    JValue j;
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    case QJsonValue::Bool:
        j.kind = JValue::Bool;
        j.b = v.toBool();
        break;
    case QJsonValue::Double:  // not produced after tagging; kept for completeness
        j.kind = JValue::Double;
        j.d = v.toDouble();
        break;
    case QJsonValue::String: {
        std::string s = v.toString().toStdString();
        if (s.size() >= 2 && s[0] == '\x01' && s[1] == 's') {
            j.kind = JValue::String;
            j.s = s.substr(2);
        } else if (s.size() >= 2 && s[0] == '\x01' && s[1] == 'i') {
            j.kind = JValue::Int;
            errno = 0;
            j.i = strtoll(s.c_str() + 2, nullptr, 10);
            j.intOverflow = errno == ERANGE;
            j.d = strtod(s.c_str() + 2, nullptr);
        } else {
            j.kind = JValue::Double;
            j.d = strtod(s.c_str() + 2, nullptr);
        }
        break;
    }
    case QJsonValue::Array: {
        j.kind = JValue::Array;
        const QJsonArray a = v.toArray();
        j.items.reserve(size_t(a.size()));  // a long tag list is not moved again and again
        for (const QJsonValue& e : a)
            j.items.push_back(convert(e));
        break;
    }
    case QJsonValue::Object: {
        j.kind = JValue::Object;
        const QJsonObject o = v.toObject();
        j.members.reserve(size_t(o.size()));
        for (auto it = o.begin(); it != o.end(); ++it) {
            std::string key = it.key().toStdString();
            j.members.emplace_back(key.size() >= 10 ? key.substr(10) : key, convert(it.value()));
        }
        break;
    }
    }
    return j;
}

// "name:LINE:COLUMN: why" for the character at off.
ConfigError errorAt(const std::string& text, size_t off, const std::string& name, const std::string& why)
{
    if (off > text.size())
        off = text.size();
    int line = 1, col = 1;
    for (size_t k = 0; k < off; ++k) {
        if (text[k] == '\n') {
            ++line;
            col = 1;
        } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
            ++col;  // count characters, not UTF-8 continuation bytes
        }
    }
    return ConfigError(name + ":" + std::to_string(line) + ":" + std::to_string(col) + ": " + why);
}

// JSON allows no raw control character: inside a string it must be escaped,
// outside only tab, line feed and carriage return are blanks.  The parser would
// end a text at a NUL instead of refusing it.
void refuseControlCharacters(const std::string& text, const std::string& name)
{
    bool inString = false;
    for (size_t k = 0; k < text.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(text[k]);
        if (c < 0x20 && (inString || (c != '\t' && c != '\n' && c != '\r'))) {
            char why[96];
            snprintf(why, sizeof why, "control character U+%04X %s", c,
                     inString ? "in a string (write it as an escape, e.g. \\u001b)" : "is not allowed");
            throw errorAt(text, k, name, why);
        }
        if (c == '"')
            inString = !inString;
        else if (c == '\\' && inString && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) >= 0x20)
            ++k;  // the escaped character; a raw control character there is refused next turn
    }
}

}  // namespace

JValue parseJson(const std::string& input, const std::string& name)
{
    std::string text = input;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    refuseControlCharacters(text, name);
    QJsonParseError err;
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text.data(), int(text.size())), &err);
    if (doc.isNull() || err.error != QJsonParseError::NoError)
        throw errorAt(text, err.offset < 0 ? 0 : size_t(err.offset), name, err.errorString().toStdString());
    if (!doc.isObject())
        throw ConfigError(name + ": the configuration must be a JSON object");
    QJsonDocument tagged = QJsonDocument::fromJson(QByteArray::fromStdString(tagScalars(text)), &err);
    if (tagged.isNull())
        throw ConfigError(name + ": " + err.errorString().toStdString());
    return convert(tagged.object());
}

}  // namespace kvohost
