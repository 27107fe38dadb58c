// The static address file: devices bound without Who-Is (behind a router that
// passes no broadcasts), one a line.
//
//   ; device  address              network  remote address  max APDU
//   1001      192.168.10.5:47808   0        0               1476
//   1002      C0:A8:0A:06:BA:C0    0        0               480
//   2001      10.0.0.1:47808       5        0A              206
//
// Fields are separated by blanks or tabs.  The address is IPv4:port or its six
// octets in hex (with or without colons); the network is 0 for our own, else
// 1..65534 with the device's address there in hex (1 to 7 octets); the remote
// address is 0 on our network.  Max APDU 50..1476.  Blank lines and lines
// starting with ';' are skipped; any other line that does not read so is a
// fault, and so is a second line for the same device.
#ifndef BACNET_ADDRESS_FILE_H
#define BACNET_ADDRESS_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "Link.h"

namespace bacnet {

constexpr const char* kAddressFileName = "address_cache";
constexpr size_t kAddressFileMax = 1 << 20;    // octets read at most
constexpr size_t kAddressFileFaultsMax = 16;   // faults kept; the rest only counted

struct StaticAddress {
    uint32_t device = 0;
    Address address;
    unsigned maxApdu = 0;
    unsigned line = 0;  // 1-based
};

struct AddressFileFault {
    unsigned line = 0;
    std::string why;
    std::string text;  // the line, printable ASCII only, cut to 80 octets
};

struct AddressFile {
    bool present = false;   // the file exists
    std::string error;      // it exists but could not be read whole (errno text)
    std::vector<StaticAddress> entries;
    std::vector<AddressFileFault> faults;
    unsigned faultsNotKept = 0;
    bool cut = false;       // longer than kAddressFileMax: the rest was not read
};

// One line (without its end); false with the reason when it is a fault.
// Blank and comment lines are not handled here.
bool ParseAddressLine(const char* p, size_t n, StaticAddress* out, std::string* why);
// The whole text; CR, LF or CRLF end a line.
AddressFile ParseAddressFile(const char* p, size_t n);
// The file at path: a missing file is not present and has no fault.
AddressFile ReadAddressFile(const std::string& path);
// The entry of the device, or null.
const StaticAddress* FindStatic(const AddressFile& f, uint32_t device);

}  // namespace bacnet

#endif
