// The C++ side of the trace services: a traced function's levels, and its
// entry and exit events, over the C interface of zvj.h.
//
// A function reads its record's flags once, as it starts, and keeps them to
// the end: a trace specification that changes meanwhile neither adds an exit
// event nobody entered nor loses the exit of an entry already written. Each
// program has one detail level: 0x01 in the agent, 0x10 in the installer.
#ifndef FRAMEWORK_ZVJ_TRACE_H
#define FRAMEWORK_ZVJ_TRACE_H

#include "zvj.h"

// The flags of one function's record, read once. A level is on when all of
// its bits are set.
template <unsigned DetailBit = TYK1_DETAIL>
class TraceLevels {
 public:
  explicit TraceLevels(TYK1_Record* record)
      : record_(record), flags_(TYK1_Flags(record)) {}

  bool on(unsigned bits) const { return (flags_ & bits) == bits; }
  bool detail() const { return on(DetailBit); }
  bool error() const { return on(TYK1_ERROR); }
  TYK1_Record* record() const { return record_; }

 private:
  TYK1_Record* record_;
  unsigned flags_;
};

// The events of one traced function, raised at `line`: the entry event when
// flow tracing is on as the scope begins, then exactly one exit event, the
// one with a value when the function returns through exitWith, else the one
// without a value as the scope ends.
template <unsigned DetailBit = TYK1_DETAIL>
class TraceScope : public TraceLevels<DetailBit> {
 public:
  TraceScope(TYK1_Record* record, int line)
      : TraceLevels<DetailBit>(record),
        line_(line),
        entered_(this->on(TYK1_FLOW)) {
    if (entered_) TYK1_Event(record, line_, TYK1_ENTRY);
  }
  // Raised at the line the record was defined on.
  explicit TraceScope(TYK1_Record* record) : TraceScope(record, record->line) {}

  ~TraceScope() {
    if (entered_ && !done_) TYK1_Event(this->record(), line_, TYK1_EXIT);
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  // Raises the exit event carrying `rc`, at `line`, and gives `rc` back for
  // the return.
  int exitWith(int line, int rc) {
    if (entered_ && !done_)
      TYK1_Event(this->record(), line, TYK1_EXIT_VALUE, rc);
    done_ = true;
    return rc;
  }
  int exitWith(int rc) { return exitWith(line_, rc); }

 private:
  int line_;
  bool entered_;
  bool done_ = false;
};

// The levels and scopes of each program.
using AgentLevels = TraceLevels<TYK1_DETAIL>;
using AgentTrace = TraceScope<TYK1_DETAIL>;
using InstallLevels = TraceLevels<TYK1_STATE>;
using InstallTrace = TraceScope<TYK1_STATE>;

// A message of the function whose levels are `t`: at its program's detail
// level, at the error level, or whatever the levels.
#define TRACE_AT(test, t, ...)                                        \
  do {                                                                \
    if ((t).test()) TYK1_Printf((t).record(), __LINE__, __VA_ARGS__); \
  } while (0)
#define TRACE_DETAIL(t, ...) TRACE_AT(detail, t, __VA_ARGS__)
#define TRACE_ERROR(t, ...) TRACE_AT(error, t, __VA_ARGS__)
#define TRACE_ALWAYS(t, ...) TYK1_Printf((t).record(), __LINE__, __VA_ARGS__)

#endif  // FRAMEWORK_ZVJ_TRACE_H
