// JSON reading for the host configuration: Qt parses, and this keeps what Qt's
// QJsonObject loses (the file order of keys, duplicate keys) and what QJsonValue
// does not tell (whether a number was written as an integer or as a double).
#ifndef KVOHOST_JSON_H
#define KVOHOST_JSON_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvohost {

struct JValue {
    enum Kind { Null, Bool, Int, Double, String, Array, Object };
    Kind kind = Null;
    bool b = false;
    int64_t i = 0;
    bool intOverflow = false;  // an integer literal beyond 64 bits
    double d = 0;              // also set for Int
    std::string s;
    std::vector<JValue> items;                              // Array
    std::vector<std::pair<std::string, JValue>> members;    // Object, in file order

    const JValue* get(const std::string& key) const;  // first member of that name
    static const char* kindName(Kind k);
};

// Parses the text; ConfigError "<name>:<line>:<column>: <reason>" when malformed.
JValue parseJson(const std::string& text, const std::string& name);

}  // namespace kvohost

#endif
