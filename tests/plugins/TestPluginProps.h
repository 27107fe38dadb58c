// Reading line and tag properties in the test plug-ins: the typed value of a
// key, or false when the key is missing or of another type.
#ifndef TEST_PLUGIN_PROPS_H
#define TEST_PLUGIN_PROPS_H

#include <string.h>

#include "kvoMod.h"

namespace testplugin {

inline bool propGet(kvoSrvInterface* srv, kvoPropHandle h, const char* key, uint32_t type, kvoPropValue& v)
{
    memset((void*)&v, 0, sizeof v);
    return h && srv->PropGet(h, key, &v) && v.type == type;
}

inline bool propInt(kvoSrvInterface* srv, kvoPropHandle h, const char* key, int& out)
{
    kvoPropValue v;
    if (!propGet(srv, h, key, KVO_PROP_INT, v))
        return false;
    out = v.value.i;
    return true;
}

// The text cut to size - 1 bytes and terminated.
inline bool propText(kvoSrvInterface* srv, kvoPropHandle h, const char* key, char* out, size_t size)
{
    kvoPropValue v;
    if (!propGet(srv, h, key, KVO_PROP_TEXT, v) || !v.value.text.ptr)
        return false;
    size_t n = strnlen(v.value.text.ptr, v.value.text.len);
    if (n >= size)
        n = size - 1;
    memcpy(out, v.value.text.ptr, n);
    out[n] = 0;
    return true;
}

}  // namespace testplugin

#endif
