// Expansion of a step's path patterns, shared by the copy, update and seeding
// steps. Messages go to the calling step's trace record.
#ifndef INSTALLER_STEP_PATHS_H
#define INSTALLER_STEP_PATHS_H

#include <string>

#include "installer.h"
#include "zvj_trace.h"

// Expands one pattern into out. An empty pattern or a failed resolve traces
// "Error: Bad src path <pattern>" (isSrc) or "Error: Bad dst path <pattern>"
// with the pattern as passed, never its partial expansion, and gives
// RESULT_BAD_ARGUMENT.
inline int expand_step_path(Installer610& inst, const InstallLevels& t,
                            const std::string& pattern, bool isSrc,
                            std::string& out) {
  out.clear();
  if (!pattern.empty() && inst.resolve(pattern, out) >= 0) return 0;
  if (isSrc)
    TRACE_ERROR(t, "Error: Bad src path <%s>", pattern.c_str());
  else
    TRACE_ERROR(t, "Error: Bad dst path <%s>", pattern.c_str());
  return RESULT_BAD_ARGUMENT;
}

// Expands the source, then the destination pattern (the destination is not
// looked at when the source is bad), then traces both expansions. 0 or
// RESULT_BAD_ARGUMENT.
inline int expand_step_paths(Installer610& inst, const InstallLevels& t,
                             const std::string& src, const std::string& dst,
                             std::string& xsrc, std::string& xdst) {
  if (expand_step_path(inst, t, src, true, xsrc) != 0)
    return RESULT_BAD_ARGUMENT;
  if (expand_step_path(inst, t, dst, false, xdst) != 0)
    return RESULT_BAD_ARGUMENT;
  TRACE_DETAIL(t, "expanded src path <%s>", xsrc.c_str());
  TRACE_DETAIL(t, "expanded dst path <%s>", xdst.c_str());
  return 0;
}

#endif  // INSTALLER_STEP_PATHS_H
