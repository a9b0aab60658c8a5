// The init functions of the agent's 64 table slots.
#ifndef AGENT_SLOT_TABLE_INIT_H
#define AGENT_SLOT_TABLE_INIT_H

// Registers one table with the framework through the slot; 0 when
// registered.
typedef unsigned long (*vqx_table_init_t)(char* quorlaHome, char* productCode,
                                          char* tableCode,
                                          char* javaClassname,
                                          char* javaClassPath, char* javaHome,
                                          char* zvjTyk1, int columnCount);

// Entry i is the init function of slot i+1.
extern const vqx_table_init_t tableInit[64];

#endif  // AGENT_SLOT_TABLE_INIT_H
