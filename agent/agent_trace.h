// Trace helpers of the agent's own units: one FunctionTrace per traced
// function raises its entry event when flow tracing is on and the matching
// exit event at every return; the macros below write a message when its
// level is on.
#ifndef AGENT_AGENT_TRACE_H
#define AGENT_AGENT_TRACE_H

#include "zvj.h"

// The trace levels of one function, read once when it starts.
class TraceLevels {
 public:
  explicit TraceLevels(TYK1_Record* record)
      : record_(record), flags_(TYK1_Flags(record)) {}
  bool on(unsigned bit) const { return (flags_ & bit) == bit; }
  TYK1_Record* record() const { return record_; }

 private:
  TYK1_Record* record_;
  unsigned flags_;
};

class FunctionTrace : public TraceLevels {
 public:
  explicit FunctionTrace(TYK1_Record* record)
      : TraceLevels(record), events_(on(TYK1_FLOW)) {
    if (events_) TYK1_Event(record, record->line, TYK1_ENTRY);
  }
  // The exit event without a value, unless one with a value was raised.
  ~FunctionTrace() {
    if (events_ && !exited_) TYK1_Event(record(), record()->line, TYK1_EXIT);
  }
  FunctionTrace(const FunctionTrace&) = delete;
  FunctionTrace& operator=(const FunctionTrace&) = delete;

  // Raises the exit event carrying `rc` and hands `rc` back for the return.
  int exitWith(int rc) {
    if (events_) TYK1_Event(record(), record()->line, TYK1_EXIT_VALUE, rc);
    exited_ = true;
    return rc;
  }

 private:
  bool events_;
  bool exited_ = false;
};

// A message at detail or error level for the TraceLevels `ft`.
#define VQX_DETAIL(ft, ...)                                     \
  do {                                                          \
    if ((ft).on(TYK1_DETAIL))                                   \
      TYK1_Printf((ft).record(), __LINE__, __VA_ARGS__);        \
  } while (0)
#define VQX_ERROR(ft, ...)                                      \
  do {                                                          \
    if ((ft).on(TYK1_ERROR))                                    \
      TYK1_Printf((ft).record(), __LINE__, __VA_ARGS__);        \
  } while (0)

#endif  // AGENT_AGENT_TRACE_H
