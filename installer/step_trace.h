// Entry, exit and level tests of one traced installer step.
//
// The flags are read once at entry; the exit event is raised at a return
// exactly when the entry event was raised. Detail messages need 0x10, error
// messages 0x80.
#ifndef INSTALLER_STEP_TRACE_H
#define INSTALLER_STEP_TRACE_H

#include "zvj.h"

class StepTrace {
 public:
  StepTrace(TYK1_Record* record, int line)
      : rec(record),
        flags(TYK1_Flags(record)),
        entered((flags & TYK1_FLOW) == TYK1_FLOW) {
    if (entered) TYK1_Event(rec, line, TYK1_ENTRY);
  }

  bool detail() const { return (flags & TYK1_STATE) == TYK1_STATE; }
  bool error() const { return (flags & TYK1_ERROR) == TYK1_ERROR; }

  // Raises the exit event with rc when the entry event was raised; gives rc.
  int exit(int line, int rc) const {
    if (entered) TYK1_Event(rec, line, TYK1_EXIT_VALUE, rc);
    return rc;
  }

  TYK1_Record* const rec;
  const unsigned flags;
  const bool entered;
};

#define STEP_DETAIL(t, ...) \
  do {                                                    \
    if ((t).detail()) TYK1_Printf((t).rec, __LINE__, __VA_ARGS__); \
  } while (0)

#define STEP_ERROR(t, ...) \
  do {                                                   \
    if ((t).error()) TYK1_Printf((t).rec, __LINE__, __VA_ARGS__); \
  } while (0)

#endif  // INSTALLER_STEP_TRACE_H
