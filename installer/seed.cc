// The seeding step: runs the server's seeding tool "vzqtsns" once for each
// SQL file of the image, with a response file on its standard input.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "install_util.h"
#include "installer.h"
#include "step_paths.h"
#include "temp_file.h"
#include "zvj_trace.h"

TYK1_DEFINE_UNIT(zj9seed_unit, "zj9seed");
TYK1_DEFINE_RECORD(seed_rec, zj9seed_unit, "Installer610::seed");
TYK1_DEFINE_RECORD(single_rec, zj9seed_unit, "Installer610::seed_single_file");
TYK1_DEFINE_RECORD(check_rec, zj9seed_unit, "Installer610::check_seed_source");

namespace {

// The names of the files in dir, as the seeding step takes them; a folder
// that cannot be listed is traced with the reason.
int list_sql_folder(const InstallLevels& t, const std::string& dir,
                    StringList& names) {
  int rc = InstallUtil::get_file_list(dir.c_str(), names);
  if (rc != 0)
    TRACE_ERROR(t, "Error: Can't list <%s>: %s", dir.c_str(),
                std::strerror(errno));
  return rc;
}

}  // namespace

// Seeds every file listed in src from its copy in dst, in directory order,
// and stops at the first failure.
int Installer610::seed(const std::string& src, const std::string& dst) {
  InstallTrace t(&seed_rec, __LINE__);
  std::string xsrc, xdst;
  if (expand_step_paths(*this, t, src, dst, xsrc, xdst) != 0)
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);

  StringList names;
  int rc = list_sql_folder(t, xsrc, names);
  if (rc != 0) return t.exitWith(__LINE__, rc);
  for (const std::string& name : names) {
    rc = seed_single_file(xdst, name);
    if (rc < 0) {
      TRACE_ERROR(t, "Error: Seeding <%s> failed",
                  InstallUtil::one_line(name).c_str());
      break;
    }
  }
  return t.exitWith(__LINE__, rc);
}

// Lists the source folder and looks at every name seeding takes, as the
// step would, so that a refusal comes before any file is copied or written.
int Installer610::check_seed_source(const std::string& src) {
  InstallTrace t(&check_rec, __LINE__);
  std::string xsrc;
  if (expand_step_path(*this, t, src, true, xsrc) != 0)
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);
  StringList names;
  int rc = list_sql_folder(t, xsrc, names);
  if (rc != 0) return t.exitWith(__LINE__, rc);
  for (const std::string& name : names) {
    if (seed_choice(name) == SEED_TAKEN && InstallUtil::holds_line_end(name)) {
      TRACE_ERROR(t, "Error: SQL file name <%s> holds a line end",
                  InstallUtil::one_line(name).c_str());
      return t.exitWith(__LINE__, RESULT_SEED_FAILED);
    }
  }
  return t.exitWith(__LINE__, 0);
}

SeedChoice Installer610::seed_choice(const std::string& name) {
  std::string lower = name;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("_del") != std::string::npos) return SEED_SKIP_DEL;
  std::string tail = lower.size() > 4 ? lower.substr(lower.size() - 4) : lower;
  if (tail != ".sql") return SEED_SKIP_NOT_SQL;
  return SEED_TAKEN;
}

// Runs the seeding tool for one name that seed_choice takes; other names are
// skipped with 0.
int Installer610::seed_single_file(const std::string& dir,
                                   const std::string& name) {
  InstallTrace t(&single_rec, __LINE__);
  switch (seed_choice(name)) {
    case SEED_SKIP_DEL:
      TRACE_DETAIL(t, "rejecting all _del.sql for now <%s> ", name.c_str());
      return t.exitWith(__LINE__, 0);
    case SEED_SKIP_NOT_SQL:
      TRACE_DETAIL(t, "rejecting non-sql file <%s> ", name.c_str());
      return t.exitWith(__LINE__, 0);
    default:
      break;
  }
  // The tool reads its answers line by line: the pieces of such a name would
  // be taken as answers of their own. check_seed_source refuses such names
  // before the job; this guards any other caller.
  if (InstallUtil::holds_line_end(name)) {
    TRACE_ERROR(t, "Error: SQL file name <%s> holds a line end",
                InstallUtil::one_line(name).c_str());
    return t.exitWith(__LINE__, RESULT_SEED_FAILED);
  }
  TRACE_DETAIL(t, "Using SQLLIB <%s> ", dir.c_str());
  std::string sqllib = "SQLLIB=" + InstallUtil::quote_str(dir.c_str());
  TRACE_DETAIL(t, "seeding <%s> ", name.c_str());

  // A new private file for each run, so nothing planted in the shared
  // temporary folder can be read by the tool or written through.
  std::string rspPath;
  int fd = create_private_file(tmp_path + "jqzseed_" + InstallUtil::get_pid() +
                                   "_",
                               ".rsp", rspPath);
  if (fd < 0) {
    TRACE_ERROR(t, "Error: Unable to create <%s> ", rspPath.c_str());
    return t.exitWith(__LINE__, RESULT_CANNOT_CREATE);
  }
  std::string answers =
      protocol + "\n" + hostname + "\n" + port + "\n" + name + "\nend";
  int rc = 0;
  if (write_all_and_close(fd, answers) != 0) {
    TRACE_ERROR(t, "Error: Unable to create <%s> ", rspPath.c_str());
    rc = RESULT_CANNOT_CREATE;
  } else {
    std::string cmd = "vzqtsns <" + InstallUtil::shell_quote(rspPath);
    if (!log_dir.empty())
      cmd += " >>" + InstallUtil::shell_quote(log_dir + name + ".log");
    TRACE_DETAIL(t, "protocol <%s> hostname <%s> port <%s>", protocol.c_str(),
                 hostname.c_str(), port.c_str());
    TRACE_DETAIL(t, "setting <%s> ", xqv_families.c_str());
    TRACE_DETAIL(t, "setting <%s> ", sqllib.c_str());
    QSV1_PutEnv(xqv_families.c_str());
    QSV1_PutEnv(sqllib.c_str());
    QSV1_PutEnv("ZVJ_TYK1=ERROR");
    TRACE_DETAIL(t, "issuing cmd <%s> ", cmd.c_str());
    rc = InstallUtil::run_command(cmd) == 0 ? 0 : RESULT_SEED_FAILED;
  }
  InstallUtil::delete_file(rspPath.c_str());
  return t.exitWith(__LINE__, rc);
}
