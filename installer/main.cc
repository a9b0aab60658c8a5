// Entry point of the installer: options, installation directory, and the
// self re-run whose standard output is appended to the log.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "get_opt.h"
#include "installer.h"
#include "zvj_trace.h"

TYK1_DEFINE_UNIT(zj9main_unit, "zj9main");
TYK1_DEFINE_RECORD(main_rec, zj9main_unit, "main");

// Version of the installer, as vvrrmmff.
const char* VRMF = "06100400";

// Writes the usage text to standard error and ends the process with
// RESULT_USAGE.
[[noreturn]] void usage() {
  std::fputs(
      "Usage: zj9inst [-c key=val] [-e] [-f] [-h home] [-m mod] [-s] [-v ver] [-V] src_dir\n"
      "  -c key=val Add key=val in ZVJENV if not already there.\n"
      "             or updates it to new value\n"
      "  -e       Copy files only.  Skip seeding.\n"
      "  -f       Force file copy.  (Deprecated)\n"
      "  -h home  Installation directory.  If not specified here,\n"
      "           then it must be defined thru env var QUORLA_HOME.\n"
      "  -m mod   Use 'mod' as module name.  This will cause ZVJENV\n"
      "           to be updated, and 'mod' appended to VZQ_RUN.\n"
      "  -s       Seeding only.  Skip copying\n"
      "  -v ver   Version of the source image.  Currently only\n"
      "           610 is supported.  Default is 610.\n"
      "  -V       Print out version as vvrrmmff.  If this is the\n"
      "           only option, exit right away.\n",
      stderr);
  std::fflush(stdout);
  std::exit(RESULT_USAGE);
}

// The installation directory from QUORLA_HOME, else QUORLAHOME, else ".",
// without trailing blanks and ending in "/". A value of blanks only counts
// as not set: it would otherwise turn into the root directory.
std::string get_home_path() {
  std::string home;
  bool found = false;
  for (const char* name : {"QUORLA_HOME", "QUORLAHOME"}) {
    const char* value = QSV1_GetEnv(name, nullptr);
    if (value == nullptr) continue;
    home = value;
    home.erase(home.find_last_not_of(' ') + 1);
    if (home.empty()) continue;
    std::printf("%s is <%s>\n", name, value);
    found = true;
    break;
  }
  if (!found) {
    std::printf("No QUORLA_HOME or QUORLAHOME found.  Defaulting to .");
    home = ".";
  }
  std::fflush(stdout);
  if (home.back() != '/') home += '/';
  return home;
}

// Runs this program again through the shell with "-o" and the log directory
// in front of this run's arguments, its standard output appended to
// "jqzinst.log"; returns the inner run's exit status as the shell reports it.
int jump_start(int argc, char** argv, const char* home) {
  std::string log_dir = home;
  if (log_dir != "./") log_dir += "logs/";
  std::string cmd = InstallUtil::shell_quote(argv[0]) + " -o " +
                    InstallUtil::shell_quote(log_dir);
  for (int i = 1; i < argc; ++i) cmd += " " + InstallUtil::shell_quote(argv[i]);
  cmd += " >>" + InstallUtil::shell_quote(log_dir + "jqzinst.log");

  QSV1_PutEnv("ZVJ_TYK1=ERROR (UNIT:zj9 ALL)");
  std::printf("Invoking cmd <%s>\n", cmd.c_str());
  return InstallUtil::decode_status(InstallUtil::run_command(cmd));
}

// 0 when image is a folder that holds the folder qorb; else traces why not
// and gives RESULT_CANNOT_READ. Every copy step takes a missing source as
// nothing to do, so a mistyped image would otherwise end as an installation.
int check_image(const InstallLevels& t, const char* image,
                const std::string& qorb) {
  struct stat st;
  const char* why = nullptr;
  if (::stat(image, &st) != 0)
    why = errno == ENOENT || errno == ENOTDIR ? "it does not exist"
                                              : std::strerror(errno);
  else if (!S_ISDIR(st.st_mode))
    why = "it is not a folder";
  else if (::stat(qorb.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    why = "it holds no QORB folder";
  if (why == nullptr) return 0;
  TRACE_ERROR(t, "Error: Bad image folder <%s>: %s", image, why);
  return RESULT_CANNOT_READ;
}

int main(int argc, char** argv) {
  InstallTrace t(&main_rec, __LINE__);

  Installer610 installer;
  std::string home;
  bool inner = false;
  int rc = 0;
  GetOpt opts(argc, argv, "c:efh:m:o:sv:V");

  if (argc == 2 && std::strcmp(argv[1], "-V") == 0) {
    std::printf("%s\n", VRMF);
    std::fflush(stdout);
    return t.exitWith(__LINE__, 0);
  }

  bool refused = false;
  for (char c; !refused && (c = opts.next()) != 0;) {
    switch (c) {
      case 'c':
        if (installer.addVar(opts.optarg) != 0) {
          std::fprintf(stderr, "Error: Bad env var %s\n", opts.optarg);
          rc = RESULT_USAGE;
          refused = true;
        }
        break;
      case 'e':
        installer.do_seed = 0;
        break;
      case 'f':
        break;
      case 'h':
        home = opts.optarg;
        break;
      case 'm':
        // A line end would write a line of its own into ZVJENV.
        if (InstallUtil::holds_line_end(opts.optarg)) {
          std::fprintf(stderr, "Error: Bad module list %s\n", opts.optarg);
          rc = RESULT_USAGE;
          refused = true;
        } else {
          installer.module_name = opts.optarg;
        }
        break;
      case 'o':
        installer.log_dir = opts.optarg;
        inner = true;
        break;
      case 's':
        installer.do_copy = 0;
        break;
      case 'v':
        if (std::strcmp(opts.optarg, "610") != 0) {
          std::fprintf(stderr, "Error: Version %s not supported\n", opts.optarg);
          rc = RESULT_USAGE;
          refused = true;
        }
        break;
      case 'V':
        std::printf("%s version %s\n", argv[0], VRMF);
        std::fflush(stdout);
        break;
      default:
        usage();
    }
  }

  if (!refused) {
    // Exactly one operand, and not an empty one: it names the image.
    if (argc - opts.optind != 1 || argv[opts.optind][0] == '\0') usage();
    const char* operand = argv[opts.optind];

    if (home.empty()) home = get_home_path();
    if (home.back() != '/') home += '/';

    if (!inner) {
      rc = jump_start(argc, argv, home.c_str());
      return t.exitWith(__LINE__, rc);
    }

    TRACE_DETAIL(t, "Parameters begin-----------------");
    for (int i = 1; i < argc; ++i) TRACE_DETAIL(t, "....<%s>", argv[i]);
    TRACE_DETAIL(t, "Parameters end ------------------");

    std::string src = operand;
    if (src.back() != '/') src += '/';
    src += "QORB/";

    rc = installer.init(src, home);
    // Seeding-only runs read the image too: the names of its SQL files.
    if (rc == 0) rc = check_image(t, operand, src);
    if (rc == 0) {
      std::printf("Calling go\n");
      std::fflush(stdout);  // before the steps' commands write to the log
      rc = installer.go();
    }
  }

  std::printf("Exiting with rc <%d>\n", rc);
  std::fflush(stdout);
  TRACE_DETAIL(t, "Exiting with rc <%d>", rc);
  return t.exitWith(__LINE__, rc);
}
