// The host runtime library that the plug-ins name as needed.  The plug-ins call
// nothing of it by name; the stand-in host provides every service through the
// service table, so this library only identifies itself.
extern "C" const char* PelGuxVersion()
{
    return "kvohost stand-in 1";
}
