// SOAP server (libqzfsrvr): a small SOAP endpoint on 127.0.0.1.
//
// qzfstart(block) reads at most three argument fields of the start block,
// each as at most 16 characters (a field need not end in a zero byte):
//   field 1: the TCP port, decimal digits, 0 to 65535 (0 or absent: any free
//            port);
//   field 2: when present and not empty, the number of requests (1 or more)
//            after which the server ends;
//   field 3: not used.
// It listens on 127.0.0.1 only and prints
//   qzfstart: listening on 127.0.0.1:<port>
// to standard error once bound. It answers
//   POST with a body holding a SOAP Envelope element (any namespace prefix):
//        200, text/xml, a SOAP envelope whose Body holds
//        <EchoResponse><request>BODY</request></EchoResponse>, BODY being the
//        request body with &, < and > written as entities;
//   any other POST: 500, text/xml, a SOAP Fault (faultcode soapenv:Client);
//   other methods: 405;
//   a body above QZF_MAX_REQUEST bytes: 413, unread.
// Each answered request counts towards field 2. The server ends on SIGINT or
// SIGTERM (the handlers only set a flag; the previous handlers are put back
// on return) and returns 0. A field that is not a valid port or count, or a
// port that cannot be bound (busy: the socket does not share ports), prints
// one line "qzfstart: ..." on standard error and returns 1 at once.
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

int qzfstart(QZF_StartBlock* block);

#ifdef __cplusplus
}
#endif

#endif  // FRAMEWORK_QZFSRVR_H
