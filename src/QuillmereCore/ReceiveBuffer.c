#include "QuillmereCore/ReceiveBuffer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>

/* Under 10 ms, where 4 MiB still carries 400 MB/s. Longer links keep the kernel's sizing, which grows
   further than a fixed buffer would. */
enum { SHORT_ROUND_TRIP_US = 10000, SHORT_LINK_RECEIVE_BUFFER = 4 * 1024 * 1024 };

int quillmere_short_link_receive_buffer(uint32_t round_trip_us, long system_maximum) {
    if (round_trip_us == 0 || round_trip_us >= SHORT_ROUND_TRIP_US ||
        system_maximum < SHORT_LINK_RECEIVE_BUFFER) {
        return 0;
    }
    return SHORT_LINK_RECEIVE_BUFFER;
}

/* The most that a socket's receive buffer may be set to; 0 when unknown. */
static long system_receive_buffer_maximum(void) {
    FILE* file = fopen("/proc/sys/net/core/rmem_max", "re");
    if (!file) {
        return 0;
    }
    long maximum = 0;
    if (fscanf(file, "%ld", &maximum) != 1) {
        maximum = 0;
    }
    fclose(file);
    return maximum;
}

int quillmere_size_receive_buffer(int socket, int measured) {
    struct tcp_info info;
    socklen_t length = sizeof info;
    if (measured < 0 || getsockopt(measured, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return 0;
    }
    const int size = quillmere_short_link_receive_buffer(info.tcpi_rtt, system_receive_buffer_maximum());
    if (size == 0 || setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        return 0;
    }
    return size;
}
