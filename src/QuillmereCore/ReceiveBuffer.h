/*
 * A receive buffer of its own for a connection over a short round trip. Over loopback or a local network
 * the kernel keeps a receiving socket's buffer at about what the reader takes in one round trip, so the
 * sender stops every hundred kilobytes or so until the reader's thread wakes again: a 1 GiB file over
 * loopback came in a sixth slower over FTPS and a fifth slower over SFTP.
 */
#ifndef QUILLMERE_CORE_RECEIVE_BUFFER_H
#define QUILLMERE_CORE_RECEIVE_BUFFER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The receive buffer, in bytes, that a connection asks for when a round trip to its server takes
   `round_trip_us` microseconds (0: unknown) and the system allows at most `system_maximum` bytes; 0 leaves
   the kernel's own sizing. */
int quillmere_short_link_receive_buffer(uint32_t round_trip_us, long system_maximum);

/* Sizes `socket`'s receive buffer from the round trip measured so far on the connected socket `measured`
   (which may be `socket` itself, once connected; none when negative). Returns the size asked for; 0 when
   left to the kernel. */
int quillmere_size_receive_buffer(int socket, int measured);

#ifdef __cplusplus
}
#endif

#endif
