// SOAP server (libqzfsrvr): a small SOAP endpoint on 127.0.0.1.
//
// qzfstart(block) reads at most three argument fields of the start block,
// each as at most 16 characters (a field need not end in a zero byte):
//   field 1: the TCP port, decimal digits, 0 to 65535 (0 or absent: any free
//            port);
//   field 2: when present and not empty, the number of requests after
//            which the server ends (0: no such number);
//   field 3: not used.
// It listens on 127.0.0.1 only and prints
//   qzfstart: listening on 127.0.0.1:<port>
// to standard error once bound. It answers
//   POST with a body holding a SOAP Envelope element (any namespace prefix),
//        whatever its Content-Type or Content-Encoding says:
//        200, text/xml, a SOAP envelope whose Body holds
//        <EchoResponse><request>BODY</request></EchoResponse>, BODY being the
//        request body with &, < and > written as entities;
//   any other POST, one without a body included: 500, text/xml, a SOAP
//        Fault (faultcode soapenv:Client);
//   any other method, whatever its token (letter case counts: "post" is not
//        POST): 405 with "Allow: POST".
// A client that half-closes its side after a whole request still gets the
// answer.
//
// What one connection can make the server hold is bounded:
//   body: at most QZF_MAX_REQUEST bytes. A Content-Length above it gets 413
//        before any of the body is read; a body without one (chunked) that
//        grows past it closes the connection unanswered. Either way the
//        connection ends there.
//   request line and headers: they share QZF_CONNECTION_MEMORY bytes with
//        the connection's read and write buffers; a request that does not
//        fit gets 431 (414 when the request line alone is too long) and the
//        connection is closed.
//   idle: a connection that sends and receives nothing for
//        QZF_IDLE_SECONDS seconds is closed (a request that trickles in
//        byte by byte is not idle).
//   connections: at most QZF_MAX_CONNECTIONS at once; further clients wait
//        in the listen queue until one ends.
// QZF_THREADS threads serve the connections.
//
// Each of these answers counts towards field 2. With a count N exactly N
// requests are answered, however many clients come at once: a request after
// the N-th is closed unanswered, no new connection is taken, and the server
// ends once the N answers are sent or their connections have ended. A
// request that is not HTTP at all (a broken request line or Content-Length,
// an unknown HTTP version) or too big in its head is refused by the HTTP
// library itself (400, 505, 414, 431) and not counted.
//
// SIGINT or SIGTERM ends the server within a second, closing every
// connection, slow and idle ones included; the handlers only wake the
// server, and the previous handlers are put back on return. It then returns
// 0. One server runs in a process at a time.
//
// A field that is not a valid port or count, or a port that cannot be bound
// (busy: the socket does not share ports), prints one line "qzfstart: ..."
// on standard error and returns 1 at once; the HTTP library itself prints
// nothing.
//
// qzfstartnotify(block, onListening, context) is qzfstart that also tells
// its caller the port it got: once bound and listening, and before the
// server can end, it calls onListening(port, context) once on the calling
// thread, right after the "listening" line. A start that fails calls
// nothing. So a caller running it on a thread of its own can start it on
// port 0 and wait for either that call or the return; the callback must
// return promptly, for the server's stop waits for it. qzfstart(block) is
// qzfstartnotify(block, NULL, NULL).
#ifndef FRAMEWORK_QZFSRVR_H
#define FRAMEWORK_QZFSRVR_H

#ifdef __cplusplus
extern "C" {
#endif

// The start block, 112 bytes.
typedef struct QZF_StartBlock {
  int word0;      // 0
  int count;      // number of arguments
  char field[3][16];
  char reserved[56];  // 0
} QZF_StartBlock;

#define QZF_MAX_REQUEST (1024 * 1024)
#define QZF_CONNECTION_MEMORY (64 * 1024)
#define QZF_IDLE_SECONDS 5
#define QZF_MAX_CONNECTIONS 64
#define QZF_THREADS 4

typedef void (*QZF_Listening)(unsigned port, void* context);

int qzfstart(QZF_StartBlock* block);
int qzfstartnotify(QZF_StartBlock* block, QZF_Listening onListening, void* context);

#ifdef __cplusplus
}
#endif

#endif  // FRAMEWORK_QZFSRVR_H
