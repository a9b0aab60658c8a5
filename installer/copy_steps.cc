// The copy steps of the installer's job: the plain files of one directory
// (KIND_COPY) and a whole directory tree (KIND_RECURSIVE_COPY).
#include <sys/stat.h>

#include <string>

#include "install_util.h"
#include "installer.h"
#include "step_paths.h"
#include "zvj_trace.h"

TYK1_DEFINE_UNIT(zj9copy_unit, "zj9copy");
TYK1_DEFINE_RECORD(copy_rec, zj9copy_unit, "Installer610::copy");
TYK1_DEFINE_RECORD(rcopy_rec, zj9copy_unit, "Installer610::recursive_copy");

// Copies every non-directory entry of src into dst, replacing existing copies
// and leaving carriage returns out; stops at the first failed copy.
int Installer610::copy(const std::string& src, const std::string& dst) {
  InstallTrace t(&copy_rec, __LINE__);
  std::string xsrc, xdst;
  if (expand_step_paths(*this, t, src, dst, xsrc, xdst) != 0)
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);

  StringList names;
  if (InstallUtil::get_file_list(xsrc.c_str(), names) != 0) {
    TRACE_DETAIL(t, "No file to process in <%s>", xsrc.c_str());
    return t.exitWith(__LINE__, 0);
  }
  int rc = 0;
  for (const std::string& name : names) {
    TRACE_DETAIL(t, "processing <%s>", name.c_str());
    std::string from = xsrc + "/" + name;
    std::string to = xdst + "/" + name;
    if (InstallUtil::copy_file(from.c_str(), to.c_str(),
                               COPY_OVERWRITE | COPY_STRIP_CR) != 0) {
      TRACE_ERROR(t, "Error: Copy src <%s> to dst <%s> failed", from.c_str(),
                  to.c_str());
      rc = RESULT_COPY_FAILED;
      break;
    }
  }
  return t.exitWith(__LINE__, rc);
}

// Copies the tree under src into dst; "O" in flags replaces existing files,
// "T" leaves carriage returns out. A missing source is nothing to do.
int Installer610::recursive_copy(const std::string& src,
                                 const std::string& dst,
                                 const std::string& flags) {
  InstallTrace t(&rcopy_rec, __LINE__);
  std::string xsrc, xdst;
  if (expand_step_paths(*this, t, src, dst, xsrc, xdst) != 0)
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);

  struct stat st;
  if (stat(xsrc.c_str(), &st) != 0) {
    TRACE_DETAIL(t, "src <%s> does not exist.  no work to do.", xsrc.c_str());
    return t.exitWith(__LINE__, 0);
  }
  unsigned copyFlags = 0;
  for (char c : flags) {
    if (c == 'O') copyFlags |= COPY_OVERWRITE;
    if (c == 'T') copyFlags |= COPY_STRIP_CR;
  }
  std::string prefix = xdst + "/";
  return t.exitWith(
      __LINE__, InstallUtil::xcopy(xsrc.c_str(), prefix.c_str(), copyFlags));
}
