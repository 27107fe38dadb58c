// iec103_device: the tests' IEC 103 protection device as a small program, for
// running the examples by hand ("kvohost run examples/iec103-tcp-client.json"
// against it).  It listens on 127.0.0.1:PORT (default 24103), takes one
// connection at a time and answers as link and common address 1 with a few
// values for the general interrogation and generic reads; with --cyclic its
// class 2 always holds measurands (ASDU 9, cause 2).
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "iec103_peer.h"
#include "test_net_util.h"

int main(int argc, char** argv)
{
    bool cyclic = false;
    int port = 24103;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            printf("usage: iec103_device [--cyclic] [PORT]\n");
            return 0;
        }
        if (!strcmp(argv[i], "--cyclic"))
            cyclic = true;
        else
            port = atoi(argv[i]);
    }
    const int lfd = testnet::listenOn(static_cast<uint16_t>(port));
    if (lfd < 0) {
        fprintf(stderr, "iec103_device: cannot listen on %d\n", port);
        return 1;
    }
    printf("iec103_device: listening on 127.0.0.1:%d\n", port);
    fflush(stdout);
    for (;;) {
        const int fd = testnet::acceptWithin(lfd, 3600 * 1000);
        if (fd < 0)
            continue;
        iec101peer::Peer peer;
        peer.attach(fd);
        iec103peer::Device dev(peer);
        iec103peer::Device::Station& st = dev.add(1, 1);
        using iec103peer::asdu;
        st.giData.push_back(asdu(1, 0x81, 9, 1, 160, 16, iec101peer::cat({{2}, iec103peer::cp32(10, 15, 30250), {0}})));
        st.giData.push_back(asdu(9, 0x03, 9, 1, 160, 148, {0x10, 0x00, 0x20, 0x00, 0x48, 0x00}));
        st.ginData[0x0901] = {7, 4, 1, 0x00, 0x00, 0x48, 0x41};   // R32 12.5
        if (cyclic)
            st.cyclic.push_back(asdu(9, 0x03, 2, 1, 160, 148, {0x10, 0x00, 0x20, 0x00, 0x48, 0x00}));
        for (;;) {
            if (dev.serveOne(1000))
                continue;
            // nothing for a second: still connected?
            char c;
            if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                break;
        }
        peer.stream().close();
        printf("iec103_device: connection closed\n");
        fflush(stdout);
    }
}
