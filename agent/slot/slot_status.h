// Status codes the table slots hand to the framework.
#ifndef AGENT_SLOT_SLOT_STATUS_H
#define AGENT_SLOT_SLOT_STATUS_H

// The slot's manager could not be created; nothing was registered.
constexpr unsigned long VQX_SLOT_NO_MANAGER = 0x21060002;

// A column index below 0 or not below the table's column count.
constexpr unsigned long VQX_SLOT_BAD_COLUMN = 0x21060007;

#endif  // AGENT_SLOT_SLOT_STATUS_H
