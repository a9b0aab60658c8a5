// Black-box harness of jqzinst: a scratch server tree, a scratch
// installation image and a stand-in seeding tool on PATH, and a run of the
// real program through the shell. JQZINST_PATH names the program.
#ifndef INSTALLER_JQZINST_TEST_UTIL_H
#define INSTALLER_JQZINST_TEST_UTIL_H

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The harness's own single-quote form, independent of the program's.
inline std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void Write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::string HostName() {
  char buf[512] = {0};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// The stand-in seeding tool: appends its input, the name of its input file
// and its three settings to $SEED_REC, reports on standard output, and ends
// with 3 when the file $SEED_FAIL exists or when this is run number
// $SEED_FAIL_AT (counted in $SEED_REC).
inline const char* const kSeedTool =
    "#!/bin/sh\n"
    "input=$(cat)\n"
    "name=$(printf '%s\\n' \"$input\" | sed -n 4p)\n"
    "{\n"
    "  printf '%s\\n' \"--- $name\"\n"
    "  printf 'input=%s|\\n' \"$input\"\n"
    "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
    "  printf 'SQLLIB=%s\\n' \"$SQLLIB\"\n"
    "  printf 'XQV_FAMILIES=%s\\n' \"$XQV_FAMILIES\"\n"
    "  printf 'ZVJ_TYK1=%s\\n' \"$ZVJ_TYK1\"\n"
    "} >> \"$SEED_REC\"\n"
    "printf 'seeded %s\\n' \"$name\"\n"
    "[ -f \"$SEED_FAIL\" ] && exit 3\n"
    "[ \"$(grep -c '^--- ' \"$SEED_REC\")\" = \"$SEED_FAIL_AT\" ] && exit 3\n"
    "exit 0\n";

struct Outcome {
  int status;  // as the shell sees it
  std::string out, err;
};

// Members are public so that the case tables' functions can reach them.
class JqzinstTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "jqzinst_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    home = root / "home";
    img = root / "img";
    tools = root / "tools";
    Write(tools / "vzqtsns", kSeedTool);
    std::filesystem::permissions(tools / "vzqtsns", std::filesystem::perms::owner_all);
    MakeServer(home);
    MakeImage(img);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  static void MakeServer(const std::filesystem::path& h) {
    Write(h / "config/.ConfigData/vjxenv",
          "# server configuration\n"
          "FIELDSEP=|\n"
          "default|BINARCH|wrong|\n"
          "SRV|BINARCH|arch|\n"
          "SRV|NETWORKPROTOCOL|ip.pipe|\n"
          "SRV|PORTNUMBER|1111|\n"
          "SRV|IPPIPEPORTNUMBER|1918|\n");
    for (const char* d : {"tables/SRV/ATTRLIB", "tables/SRV/RVZQCATL", "tables/SRV/ZEVLIB",
                          "tables/mirdaksu/ATTRLIB", "tables/mirdaksu/RVZQCATL",
                          "tables/mirdaksu/ZEVLIB", "tables/mirdaksu/SQLLIB", "arch/ms/lib",
                          "arch/ms/bin", "logs"})
      std::filesystem::create_directories(h / d);
    Write(h / "tables/SRV/ZVJENV", "A=old\nVZQ_RUN=core ; base\nKEEP = me\n");
    Write(h / "tables/SRV/f", "old f\n");
    Write(h / "tables/SRV/p", "server p\n");
    Write(h / "tables/SRV/t", "old t\n");
    Write(h / "tables/SRV/pt", "server pt\n");
  }

  static void MakeImage(const std::filesystem::path& i) {
    std::filesystem::path q = i / "QORB";
    Write(q / "ATTRLIB/x.atr", "attr\r\nline\r\n");
    Write(q / "ATTRLIB/sub/ignored", "not copied\n");
    Write(q / "RVZQCATL/x.cat", "cat\r\n");
    Write(q / "ZEVLIB/x.zev", "img zev\r\n");
    Write(q / "ZEVLIB/z.zev", "image level z\r\n");
    Write(q / "SQLLIB/a.sql", "select 1;\r\n");
    Write(q / "SQLLIB/B.SQL", "select 2;\n");
    Write(q / "SQLLIB/c_del.sql", "delete;\n");
    Write(q / "SQLLIB/notes.txt", "notes\r\n");
    Write(q / "arch/TABLE/f", "new f\r\n");
    Write(q / "arch/TABLE/ZEVLIB/z.zev", "binarch z\r\n");
    Write(q / "arch/TABLE_PRESERVE/p", "image p\r\n");
    Write(q / "arch/TABLE_PRESERVE/p2", "image p2\r\n");
    Write(q / "arch/lib/libx.so", "lib\r\n");
    Write(q / "arch/lib/sub/deep", "deep\r\n");
    Write(q / "arch/bin/prog", "prog\r\n");
    Write(q / "arch/TABLE_TXT/t", "new t\r\n");
    Write(q / "arch/TABLE_PRESERVE_TXT/pt", "image pt\r\n");
    Write(q / "arch/TABLE_PRESERVE_TXT/pt2", "image pt2\r\n");
  }

  // Runs the program (or `program`) in `cwd` with QUORLA_HOME and QUORLAHOME
  // unset, then `env` (NAME=value words) set, after the shell commands of
  // shellPrefix, and through the words of launcher.
  Outcome RunIt(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            const std::filesystem::path& cwd = {}, const std::string& program = JQZINST_PATH) {
    std::string cmd = "cd " + Q(cwd.empty() ? root.string() : cwd.string()) +
                      " && " + shellPrefix;
    for (const std::string& w : launcher) cmd += Q(w) + " ";
    cmd += "env -u QUORLA_HOME -u QUORLAHOME -u ZVJ_TYK1 PATH=" + Q(tools.string()) +
           ":\"$PATH\" ZVJ_TRACE_FILE=" + Q(Trace().string()) + " SEED_REC=" +
           Q(Rec().string()) + " SEED_FAIL=" + Q((root / "seed_fail").string());
    for (const std::string& e : env) cmd += " " + Q(e);
    cmd += " " + Q(program);
    for (const std::string& a : args) cmd += " " + Q(a);
    cmd += " >" + Q((root / "out").string()) + " 2>" + Q((root / "err").string());
    int raw = std::system(cmd.c_str());
    Outcome r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1000, Read(root / "out"), Read(root / "err")};
    return r;
  }

  std::filesystem::path Trace() const { return root / "trace.log"; }
  std::filesystem::path Rec() const { return root / "seed.rec"; }
  std::string Log() const { return Read(home / "logs/jqzinst.log"); }

  std::filesystem::path root, home, img, tools;
  std::string shellPrefix;  // shell commands run before the program, each ending in "; "
  std::vector<std::string> launcher;  // a command that starts the program, as a chosen user
};

#endif  // INSTALLER_JQZINST_TEST_UTIL_H
