// The static address file: devices bound without Who-Is (behind a router that
// passes no broadcasts), one a line, in the form standard BACnet tools write:
//
//   ;Device   MAC (hex)            SNET  SADR (hex)           APDU
//   1001      C0:A8:0A:05:BA:C0    0     00                   1476
//   1002      192.168.10.6         0     00                   480
//   2001      10.0.0.1:47808       5     0A                   206
//
// Fields are separated by blanks or tabs; what follows the fifth is a remark.
// The address is IPv4 (port 47808), IPv4:port or its six octets in hex (with
// or without colons); the network is 0 for our own, where the remote address
// is any hex and names nothing, else 1..65534 with the device's address there
// in hex (1 to 7 octets).  Max APDU 50..1476.  Blank lines and lines starting
// with ';' are skipped; any other line that does not read so is a fault, and
// so is a second line for the same device.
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
    bool notRegular = false;  // it is no regular file (a FIFO, a folder, a device): not read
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
// The file at path: a missing file is not present and has no fault; only a
// regular file is read, and nothing here waits.
AddressFile ReadAddressFile(const std::string& path);
// The entry of the device, or null.
const StaticAddress* FindStatic(const AddressFile& f, uint32_t device);

}  // namespace bacnet

#endif
