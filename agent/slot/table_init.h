// The init functions of the agent's table slots.
#ifndef AGENT_SLOT_TABLE_INIT_H
#define AGENT_SLOT_TABLE_INIT_H

#include "slot_count.h"

// Registers one table with the framework through the slot; 0 when
// registered.
typedef unsigned long (*vqx_table_init_t)(char* quorlaHome, char* productCode,
                                          char* tableCode,
                                          char* javaClassname,
                                          char* javaClassPath, char* javaHome,
                                          char* zvjTyk1, int columnCount);

// Entry i is the init function of slot i+1, VQX_SLOT_COUNT entries. Declared
// without its bound so that the definition's size is that of its generated
// list, which is checked against the count there.
extern const vqx_table_init_t tableInit[];

#endif  // AGENT_SLOT_TABLE_INIT_H
