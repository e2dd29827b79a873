// IPv4 UDP transport under the SP protocol. A client exchange sends one datagram on a fresh
// socket and waits a bounded time for one answer (no retransmission: callers repeat it); a
// server binds one socket to its port and lets a fixed number of threads receive on it.
#pragma once

#include <netinet/in.h>
#include <cstdint>

#define DGRAM_E_TOOBIG     6      // the reply is larger than the caller's buffer
#define DGRAM_E_NOLENGTH   9      // no reply-size argument
#define DGRAM_E_SOCKET     1100   // no socket was created
#define DGRAM_E_HOSTNAME   1101   // the host name does not resolve
#define DGRAM_E_SENDTO     1102   // sending failed
#define DGRAM_E_RECEIVE    1103   // receiving, or waiting for the reply, failed
#define DGRAM_E_BIND       1104   // the port was not bound
#define DGRAM_E_REPLY      1105   // the reply was not sent whole
#define DGRAM_E_TIMEOUT    1106   // no reply within the time-out

#define DGRAM_RECV_SIZE    65536  // receive buffer of each listener thread
// Receive buffer asked for on a listening socket (the kernel doubles it for its bookkeeping):
// a burst of a few hundred clients' requests, or of 64 requests of the largest size.
#define DGRAM_LISTEN_RCVBUF (2 * 1024 * 1024)

extern "C" {

// What a handler answers through: the listening socket and the sender's address.
struct DgramReplyContext {
    int                sock;
    struct sockaddr_in from;
};
static_assert(sizeof(sockaddr_in) == 16);

// Runs on a listener thread. data holds exactly len received bytes; the buffer behind them
// holds zeros up to DGRAM_RECV_SIZE, never bytes of an earlier datagram.
typedef void (*DgramHandler)(unsigned char *data, int len, DgramReplyContext *reply, void *handlerCtx);

int   DGRAM_Init(void);
// replyLen: in, the size of reply; out, the bytes received (0 when none). reply NULL or size 0:
// send only. timeoutSec 0: take only a reply that is already there.
int   DGRAM_SendAndReceive(const char *host, uint16_t port, const void *dgram, int len,
                           void *reply, int *replyLen, int timeoutSec);
// 0, DGRAM_E_SOCKET or DGRAM_E_BIND (then no thread is started). The port is never shared: a
// second listener on it fails.
int   DGRAM_BindListener(uint16_t port, DgramHandler handler, void *handlerCtx, int nThreads);
// The same in two steps, for a server that must know it holds the port before it forks (threads
// do not survive a fork): 0 with *sock bound, or DGRAM_E_SOCKET or DGRAM_E_BIND; then the
// threads on that socket, 0 or DGRAM_E_SOCKET (the socket stays the caller's).
int   DGRAM_BindPort(uint16_t port, int *sock);
int   DGRAM_StartListener(int sock, DgramHandler handler, void *handlerCtx, int nThreads);
int   DGRAM_SendReply(const DgramReplyContext *ctx, const void *bytes, int count);
int   DGRAM_GetHostByName(const char *name, struct sockaddr_in *addr);   // 0 or -1
char *DGRAM_GetIPAddress(const DgramReplyContext *ctx, char *buf);     // buf >= 16 bytes
// 0 when both senders have the same IPv4 address (ports are not compared), else 1.
int   DGRAM_CompareAddresses(const DgramReplyContext *a, const DgramReplyContext *b);

// Called with every received datagram and every reply sent. Each program may define its own;
// the runtime's default does nothing.
void  dumpData(const unsigned char *data, int len);

// Seam for tests: a resolver that returns 0 with addr filled, or a name-service error number
// (1 not found, 2 try again, 3 no recovery, 4 no data). NULL restores the system's.
typedef int (*DgramResolver)(const char *name, struct sockaddr_in *addr);
void  DGRAM_SetResolver(DgramResolver resolver);

}
