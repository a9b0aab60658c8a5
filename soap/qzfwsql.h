// The SOAP server starter's start block.
#ifndef SOAP_QZFWSQL_H
#define SOAP_QZFWSQL_H

#include "qzfsrvr.h"

// Zero-fills `block`, stores the argument count (argc - 1, 0 when argc is 0)
// and copies the first three arguments into the 16-byte fields as strncpy
// does (an argument of 16 characters or more leaves no zero byte).
void fillStartBlock(QZF_StartBlock* block, int argc, char** argv);

#endif  // SOAP_QZFWSQL_H
