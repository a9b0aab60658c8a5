// Black-box harness of jqzinst: a scratch server tree, a scratch
// installation image and a stand-in seeding tool on PATH, and a run of the
// real program through the shell. JQZINST_PATH names the program.
#ifndef INSTALLER_JQZINST_TEST_UTIL_H
#define INSTALLER_JQZINST_TEST_UTIL_H

#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "seed_tool_test_util.h"
#include "test_files.h"
#include "test_process.h"
#include "test_syscalls.h"

// The harness's own single-quote form, independent of the program's.
inline std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string HostName() {
  char buf[512] = {0};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// The lines of a trace that tell of an error, to show why a run failed.
inline std::string ErrorLines(const std::string& trace) {
  std::string shown;
  for (std::size_t pos = 0; pos < trace.size();) {
    std::size_t end = trace.find('\n', pos);
    end = end == std::string::npos ? trace.size() : end + 1;
    const std::string line = trace.substr(pos, end - pos);
    if (line.find("Error") != std::string::npos) shown += line;
    pos = end;
  }
  return shown;
}

// The value of the extended attribute name of file; empty when it has none.
inline std::string Attribute(const std::filesystem::path& file, const char* name) {
  char buf[4096];
  ssize_t n = getxattr(file.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The raw value of a POSIX access list: the version 2 as a little-endian
// u32, then for each entry its u16 tag, u16 permissions and u32 id.
struct AclEntry {
  uint16_t tag, perm;
  uint32_t id;
};

inline std::string AccessListValue(const std::vector<AclEntry>& entries) {
  std::string value;
  auto put = [&value](uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) value += static_cast<char>((x >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return value;
}

// The ZVJENV of the standard server after "-c A=new".
const char* const kNewText = "A=new\nVZQ_RUN=core ; base\nKEEP = me\n";

// Detaches a mount when the test ends, whatever failed.
struct Unmount {
  std::filesystem::path at;
  ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
};

// Members are public so that the case tables' functions can reach them.
class JqzinstTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root = dir_.path();
    home = root / "home";
    img = root / "img";
    tools = root / "tools";
    ASSERT_TRUE(writeSeedTool(tools));
    MakeServer(home);
    MakeImage(img);
  }

  static void MakeServer(const std::filesystem::path& h) {
    vqxtest::writeFile(h / "config/.ConfigData/vjxenv",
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
    vqxtest::writeFile(h / "tables/SRV/ZVJENV", "A=old\nVZQ_RUN=core ; base\nKEEP = me\n");
    vqxtest::writeFile(h / "tables/SRV/f", "old f\n");
    vqxtest::writeFile(h / "tables/SRV/p", "server p\n");
    vqxtest::writeFile(h / "tables/SRV/t", "old t\n");
    vqxtest::writeFile(h / "tables/SRV/pt", "server pt\n");
  }

  static void MakeImage(const std::filesystem::path& i) {
    const char* const files[][2] = {
        {"ATTRLIB/x.atr", "attr\r\nline\r\n"},
        {"ATTRLIB/sub/ignored", "not copied\n"},
        {"RVZQCATL/x.cat", "cat\r\n"},
        {"ZEVLIB/x.zev", "img zev\r\n"},
        {"ZEVLIB/z.zev", "image level z\r\n"},
        {"SQLLIB/a.sql", "select 1;\r\n"},
        {"SQLLIB/B.SQL", "select 2;\n"},
        {"SQLLIB/c_del.sql", "delete;\n"},
        {"SQLLIB/notes.txt", "notes\r\n"},
        {"arch/TABLE/f", "new f\r\n"},
        {"arch/TABLE/ZEVLIB/z.zev", "binarch z\r\n"},
        {"arch/TABLE_PRESERVE/p", "image p\r\n"},
        {"arch/TABLE_PRESERVE/p2", "image p2\r\n"},
        {"arch/lib/libx.so", "lib\r\n"},
        {"arch/lib/sub/deep", "deep\r\n"},
        {"arch/bin/prog", "prog\r\n"},
        {"arch/TABLE_TXT/t", "new t\r\n"},
        {"arch/TABLE_PRESERVE_TXT/pt", "image pt\r\n"},
        {"arch/TABLE_PRESERVE_TXT/pt2", "image pt2\r\n"},
    };
    for (const auto& f : files) vqxtest::writeFile(i / "QORB" / f[0], f[1]);
  }

  // Runs the program (or `program`) in `cwd` with QUORLA_HOME and QUORLAHOME
  // unset, then `env` (NAME=value words) set, after the shell commands of
  // shellPrefix, and through the words of launcher. The status is the
  // shell's.
  vqxtest::RunResult RunIt(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {},
                           const std::filesystem::path& cwd = {},
                           const std::string& program = JQZINST_PATH) {
    vqxtest::RunOptions options;
    options.cwd = cwd.empty() ? root.string() : cwd.string();
    return vqxtest::runProgram("/bin/sh", {"-c", Command(args, env, program)}, options);
  }

  // Runs the program as RunIt does, with every system call of its process
  // tree handed to watch at its entry (test_syscalls.h); its output goes to
  // traced.out under root. *status is the shell's status when the result is
  // kFinished. LeakSanitizer cannot work in a traced process: it is off.
  vqxtest::TraceEnd TraceRun(const std::vector<std::string>& args,
                             const vqxtest::SyscallWatch& watch, int* status,
                             const std::vector<std::string>& env = {}) {
    std::vector<std::string> words = {"ASAN_OPTIONS=detect_leaks=0"};
    words.insert(words.end(), env.begin(), env.end());
    const std::string cmd = "cd " + Q(root.string()) + " && " + Command(args, words) + " >" +
                            Q((root / "traced.out").string()) + " 2>&1";
    return vqxtest::TraceShell(cmd, watch, status);
  }

  // "-c A=new" for the standard server, without seeding.
  std::vector<std::string> SetA() const {
    return {"-e", "-c", "A=new", "-h", home.string(), img.string()};
  }

  // The shell command line with which RunIt starts the program; a later
  // word of env overrides an earlier setting of the same name.
  std::string Command(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {},
                      const std::string& program = JQZINST_PATH) const {
    std::string cmd = shellPrefix;
    for (const std::string& w : launcher) cmd += Q(w) + " ";
    cmd += "env -u QUORLA_HOME -u QUORLAHOME -u ZVJ_TYK1 PATH=" + Q(tools.string()) +
           ":\"$PATH\" ZVJ_TRACE_FILE=" + Q(Trace().string()) + " SEED_REC=" +
           Q(Rec().string()) + " SEED_FAIL=" + Q((root / "seed_fail").string());
    for (const std::string& e : env) cmd += " " + Q(e);
    cmd += " " + Q(program);
    for (const std::string& a : args) cmd += " " + Q(a);
    return cmd;
  }

  std::filesystem::path Env() const { return home / "tables/SRV/ZVJENV"; }
  std::filesystem::path Archive() const { return home / "tables/SRV/.archive"; }
  // The texts of the backups in .archive.
  std::vector<std::string> Backups() const {
    std::vector<std::string> texts;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Archive(), ec))
      texts.push_back(vqxtest::readFile(e.path()));
    return texts;
  }

  std::filesystem::path Trace() const { return root / "trace.log"; }
  std::filesystem::path Rec() const { return root / "seed.rec"; }
  std::string Log() const { return vqxtest::readFile(home / "logs/jqzinst.log"); }

  std::filesystem::path root, home, img, tools;
  std::string shellPrefix;  // shell commands run before the program, each ending in "; "
  std::vector<std::string> launcher;  // a command that starts the program, as a chosen user

 private:
  vqxtest::TempDir dir_;
};

#endif  // INSTALLER_JQZINST_TEST_UTIL_H
