// Tests of the installer's file utilities with real files in a temporary
// folder and the real cp, tr and shell.
#include "install_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "install_result.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using namespace vqxtest;

// Every test gets a fresh temporary folder; SetUp stops the test when that folder has no path, so
// no file call runs against an empty base name.
class UtilTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  std::string path(const std::string& name) const { return tmp_ / name; }

  TempDir tmp_;
  // Must stay declared after tmp_: members are built in declaration order, and this reference is
  // bound to tmp_'s path.
  const std::string& dir_ = tmp_.path();
};

// What stands at the destination before copy_file runs.
enum DstKind { NO_DST, DST_FILE, DST_DIR };

// The cases show flag bit 1 replacing an existing file and bit 2 removing carriage returns;
// without bit 1 an existing file or directory is kept and the call still returns 0.
TEST_F(UtilTest, CopyFileCases) {
  struct Case {
    const char* what;
    unsigned flags;
    bool srcExists;
    DstKind dst;
    int rc;
    const char* expected;  // destination content afterwards (files only)
    // 0444 is checked exactly; any other nonzero value checks only the owner write bit.
    mode_t expectedMode;   // 0: do not look
  };
  // The lone "\r" inside "tw\ro" shows that every carriage return goes, not only those before a
  // line feed: with flags 3 this text becomes "one\ntwo\n".
  const std::string src = "one\r\ntw\ro\r\n";
  const std::string old = "old content\n";
  const Case cases[] = {
      {"flags 0, no destination: exact copy", 0, true, NO_DST, 0,
       "one\r\ntw\ro\r\n", 0},
      {"flags 0 keeps an existing file and its mode", 0, true, DST_FILE, 0,
       "old content\n", 0444},
      {"flags 2 keeps an existing file and its mode", 2, true, DST_FILE, 0,
       "old content\n", 0444},
      {"flags 0 keeps an existing directory", 0, true, DST_DIR, 0, nullptr, 0},
      {"flags 1 replaces a read-only file and makes it owner-writable", 1,
       true, DST_FILE, 0, "one\r\ntw\ro\r\n", 0644},
      {"flags 3 removes every carriage return", 3, true, DST_FILE, 0,
       "one\ntwo\n", 0644},
      {"flags 2 without destination removes carriage returns", 2, true,
       NO_DST, 0, "one\ntwo\n", 0},
      {"flags 1, missing source: destination and mode untouched", 1, false,
       DST_FILE, RESULT_COPY_FAILED, "old content\n", 0444},
      {"flags 3, missing source never truncates the destination", 3, false,
       DST_FILE, RESULT_COPY_FAILED, "old content\n", 0444},
  };
  // The counter gives each case its own source and destination names, so no case sees another's
  // files in the shared folder.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string s = path("src" + std::to_string(n));
    std::string d = path("dst" + std::to_string(n));
    ++n;
    if (c.srcExists) writeFile(s, src);
    if (c.dst == DST_FILE) {
      writeFile(d, old);
      // A read-only destination shows that replacing works without write permission and leaves the
      // file owner-writable, while the kept and failed cases leave 0444 exactly.
      ASSERT_EQ(chmod(d.c_str(), 0444), 0);
    } else if (c.dst == DST_DIR) {
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    }
    EXPECT_EQ(InstallUtil::copy_file(s.c_str(), d.c_str(), c.flags), c.rc);
    // Nothing may be copied into a directory that stands at the destination.
    if (c.dst == DST_DIR) {
      EXPECT_TRUE(fs::is_directory(d));
      EXPECT_TRUE(fs::is_empty(d));
      continue;
    }
    EXPECT_EQ(readFile(d), c.expected);
    if (c.expectedMode == 0444) {
      EXPECT_EQ(modeBits(d), 0444u);
    } else if (c.expectedMode != 0) {
      EXPECT_EQ(modeBits(d) & 0200, 0200u);
    }
  }
}

TEST_F(UtilTest, CopyFileMissingDestinationDirectoryFails) {
  writeFile(path("s"), "x");
  // Both flag values that replace fail when the destination's folder is missing.
  for (unsigned flags : {1u, 3u}) {
    EXPECT_EQ(InstallUtil::copy_file(path("s").c_str(),
                                     path("nodir/d").c_str(), flags),
              RESULT_COPY_FAILED);
  }
}

// Names that a shell would take apart or run if they were not quoted.
TEST_F(UtilTest, CopyFileSpecialNamesCopiedExactlyWithoutRunningAnything) {
  // Each hostile name expands or runs a command that would create this marker file if a shell read
  // it unquoted; its absence at the end proves that none ran.
  std::string mark = path("ran");
  ASSERT_EQ(setenv("ZJ9_MARK", mark.c_str(), 1), 0);
  const std::vector<std::string> names = {
      "with blank",     "it's",           "say \"hi\"",
      "a$ZJ9_MARK",     "x;touch \"$ZJ9_MARK\";y",
      "b`touch \"$ZJ9_MARK\"`", "c$(touch \"$ZJ9_MARK\")",
      "''\\'", "tab\there"};
  for (const std::string& name : names) {
    for (unsigned flags : {1u, 3u}) {
      SCOPED_TRACE(name + " flags " + std::to_string(flags));
      // The "s " prefix puts a blank in every name, and the flags suffix keeps the two
      // destinations of one name apart.
      std::string s = path("s " + name);
      std::string d = path("d " + name + std::to_string(flags));
      writeFile(s, "data\r\n");
      EXPECT_EQ(InstallUtil::copy_file(s.c_str(), d.c_str(), flags), 0);
      EXPECT_EQ(readFile(d), flags == 3 ? "data\n" : "data\r\n");
    }
  }
  EXPECT_FALSE(fs::exists(mark));
  unsetenv("ZJ9_MARK");
}

// A relative path beginning with "-" is a file name, never an option of cp.
TEST_F(UtilTest, CopyFileDashNamesAreNotOptions) {
  // The working folder changes so that the names stay relative and begin with "-"; it is restored
  // before the checks, which use full paths.
  fs::path here = fs::current_path();
  fs::current_path(dir_);
  writeFile("-v", "dash");
  EXPECT_EQ(InstallUtil::copy_file("-v", "-r", 1), 0);
  EXPECT_EQ(InstallUtil::copy_file("-v", "-t", 3), 0);
  fs::current_path(here);
  EXPECT_EQ(readFile(path("-r")), "dash");
  EXPECT_EQ(readFile(path("-t")), "dash");
}

// Globals, because recordWalk is a plain function with no context argument; each test clears them
// before walking.
std::vector<std::pair<std::string, std::string>> walkCalls;
std::string walkFailAt;

// Checks that the flags reach the callback unchanged, records each call, and returns 9 at
// walkFailAt so that the tests can see the walk hand back that first nonzero result.
int recordWalk(const char* src, const char* dst, unsigned flags) {
  EXPECT_EQ(flags, 5u);
  walkCalls.emplace_back(src, dst);
  return walkFailAt == src ? 9 : 0;
}

// Returns size() when src was never visited, so an order check involving a missing parent fails.
std::size_t indexOf(const std::string& src) {
  for (std::size_t i = 0; i < walkCalls.size(); ++i)
    if (walkCalls[i].first == src) return i;
  return walkCalls.size();
}

// Directory order is unspecified, so the calls are compared sorted, and the index checks prove
// only that each directory comes before its contents; the dangling link gets no call.
TEST_F(UtilTest, WalkIsPreOrderFollowsLinksAndSkipsDanglingOnes) {
  std::string t = path("tree");
  fs::create_directories(t + "/s");
  writeFile(t + "/f", "f");
  writeFile(t + "/s/g", "g");
  fs::create_directory_symlink(t + "/s", t + "/ls");
  fs::create_symlink(t + "/gone", t + "/dangling");
  walkCalls.clear();
  walkFailAt.clear();
  // The destination is "D/" plus the path below the root, so t/s/g maps to "D/s/g".
  EXPECT_EQ(InstallUtil::recursive_process(t.c_str(), "D/", recordWalk, 5), 0);

  std::vector<std::pair<std::string, std::string>> expected = {
      {t + "/f", "D/f"},          {t + "/s", "D/s"},
      {t + "/s/g", "D/s/g"},      {t + "/ls", "D/ls"},
      {t + "/ls/g", "D/ls/g"}};
  std::vector<std::pair<std::string, std::string>> got = walkCalls;
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_LT(indexOf(t + "/s"), indexOf(t + "/s/g"));
  EXPECT_LT(indexOf(t + "/ls"), indexOf(t + "/ls/g"));
}

TEST_F(UtilTest, WalkEndsAtTheFirstNonzeroResult) {
  std::string t = path("tree");
  fs::create_directories(t + "/s/deeper");
  writeFile(t + "/s/g", "g");
  writeFile(t + "/s/deeper/h", "h");
  writeFile(t + "/f", "f");
  walkCalls.clear();

  // A failure on the subdirectory itself: nothing below it is visited.
  walkFailAt = t + "/s";
  // The walk stops at t/s itself: the last recorded call is t/s, so nothing below it was visited.
  EXPECT_EQ(InstallUtil::recursive_process(t.c_str(), "D/", recordWalk, 5), 9);
  ASSERT_FALSE(walkCalls.empty());
  EXPECT_EQ(walkCalls.back().first, walkFailAt);

  // A failure deep inside ends every level.
  walkCalls.clear();
  walkFailAt = t + "/s/deeper/h";
  EXPECT_EQ(InstallUtil::recursive_process(t.c_str(), "D/", recordWalk, 5), 9);
  ASSERT_FALSE(walkCalls.empty());
  EXPECT_EQ(walkCalls.back().first, walkFailAt);

  walkCalls.clear();
  // A root that cannot be read fails before any callback.
  EXPECT_EQ(InstallUtil::recursive_process(path("missing").c_str(), "D/",
                                           recordWalk, 5),
            RESULT_CANNOT_READ);
  EXPECT_TRUE(walkCalls.empty());
}

TEST_F(UtilTest, XcopyCopiesTheTreeAndKeepsExistingFilesWithoutOverwrite) {
  std::string s = path("src");
  std::string d = path("dst");
  fs::create_directories(s + "/sub/deep");
  writeFile(s + "/a", "a\r\n");
  writeFile(s + "/sub/b", "b");
  writeFile(s + "/sub/deep/c", "c");
  fs::create_directories(d + "/sub");
  writeFile(d + "/a", "kept");
  // Flags 0 keeps the existing a ("kept") but still fills in the files that are missing, creating
  // deep on the way.
  EXPECT_EQ(InstallUtil::xcopy(s.c_str(), (d + "/").c_str(), 0), 0);
  EXPECT_EQ(readFile(d + "/a"), "kept");
  EXPECT_EQ(readFile(d + "/sub/b"), "b");
  EXPECT_EQ(readFile(d + "/sub/deep/c"), "c");

  // Flags 3 replaces a and removes its carriage return: "a\r\n" becomes "a\n".
  EXPECT_EQ(InstallUtil::xcopy(s.c_str(), (d + "/").c_str(), 3), 0);
  EXPECT_EQ(readFile(d + "/a"), "a\n");
}

TEST_F(UtilTest, XcopyFailures) {
  std::string s = path("src");
  fs::create_directories(s + "/sub");
  writeFile(s + "/sub/b", "b");
  fs::create_directories(path("empty"));
  fs::create_directories(path("out"));

  // A missing source fails, an empty source succeeds with nothing to copy, and a missing
  // destination fails without creating that folder.
  EXPECT_EQ(InstallUtil::xcopy(path("missing").c_str(), (path("out") + "/").c_str(), 1),
            RESULT_COPY_FAILED);
  EXPECT_EQ(InstallUtil::xcopy(path("empty").c_str(), (path("out") + "/").c_str(), 1), 0);
  EXPECT_EQ(InstallUtil::xcopy(s.c_str(), (path("nodir") + "/").c_str(), 1), RESULT_COPY_FAILED);
  EXPECT_FALSE(fs::exists(path("nodir")));

  // A plain file where a directory belongs: the directory step passes, the
  // first file below it fails.
  writeFile(path("out/sub"), "file");
  EXPECT_EQ(InstallUtil::copy((s + "/sub").c_str(), path("out/sub").c_str(), 1), 0);
  EXPECT_EQ(InstallUtil::xcopy(s.c_str(), (path("out") + "/").c_str(), 1), RESULT_COPY_FAILED);
}

TEST_F(UtilTest, FileListHoldsPlainFilesAndLinksToFilesOnly) {
  std::string d = path("list");
  fs::create_directories(d + "/sub");
  writeFile(d + "/one", "1");
  writeFile(d + "/two", "2");
  fs::create_symlink(d + "/one", d + "/link");
  fs::create_symlink(d + "/gone", d + "/dangling");
  // The list is appended to: "earlier" stays first, and the subdirectory and the dangling link are
  // left out, so 4 entries means "earlier" plus link, one and two.
  StringList list = {"earlier"};
  EXPECT_EQ(InstallUtil::get_file_list(d.c_str(), list), 0);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.front(), "earlier");
  std::vector<std::string> names(++list.begin(), list.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link", "one", "two"}));

  // A folder that cannot be listed leaves the list as it was, and errno
  // tells why.
  StringList untouched = {"x"};
  // errno is cleared before each call, so the check sees only the value that call left.
  errno = 0;
  EXPECT_EQ(InstallUtil::get_file_list(path("missing").c_str(), untouched),
            RESULT_CANNOT_READ);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(InstallUtil::get_file_list((d + "/one").c_str(), untouched),
            RESULT_CANNOT_READ);
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_EQ(InstallUtil::get_file_list(nullptr, untouched), RESULT_CANNOT_READ);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(untouched, StringList{"x"});
}

TEST_F(UtilTest, MkdirDeleteAndRemoveReadOnly) {
  // The umask is fixed so that the mode checked does not depend on the process that runs the
  // tests; it is restored afterwards.
  mode_t old = umask(022);
  EXPECT_EQ(InstallUtil::mkdir(path("new").c_str()), 0);
  EXPECT_EQ(modeBits(path("new")), 0744u);
  EXPECT_EQ(InstallUtil::mkdir(path("new").c_str()), -1);
  umask(old);

  // A missing path counts as success and creates nothing, while a 0444 file becomes 0644, gaining
  // only the owner write bit.
  EXPECT_EQ(InstallUtil::removeReadOnly(path("missing").c_str()), 0);
  EXPECT_FALSE(fs::exists(path("missing")));
  writeFile(path("ro"), "x");
  ASSERT_EQ(chmod(path("ro").c_str(), 0444), 0);
  EXPECT_EQ(InstallUtil::removeReadOnly(path("ro").c_str()), 0);
  EXPECT_EQ(modeBits(path("ro")), 0644u);

  EXPECT_EQ(InstallUtil::delete_file(path("ro").c_str()), 0);
  EXPECT_FALSE(fs::exists(path("ro")));
  // A second delete of the same path returns -1.
  EXPECT_EQ(InstallUtil::delete_file(path("ro").c_str()), -1);
}

// Only spaces are trimmed and the split is at the first "=". An empty key gives -1 even when the
// value is filled, as in "   = value", and a null text empties both outputs.
TEST(GetKeyVal, Cases) {
  struct Case {
    const char* text;
    int rc;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"key  =  value", 0, "key", "value"},
      {"  a b = c d  ", 0, "a b", "c d"},
      {"key=", 0, "key", ""},
      {"=value", -1, "", ""},
      {"no equals", -1, "", ""},
      {"", -1, "", ""},
      {"   = value", -1, "", "value"},
      {"k=v \n", 0, "k", "v \n"},
      {"k=a=b", 0, "k", "a=b"},
      {"\tk\t=\tv\t", 0, "\tk\t", "\tv\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string key = "stale", value = "stale";
    EXPECT_EQ(InstallUtil::get_key_val(c.text, key, value), c.rc);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
  }
  std::string key = "stale", value = "stale";
  EXPECT_EQ(InstallUtil::get_key_val(nullptr, key, value), -1);
  EXPECT_EQ(key, "");
  EXPECT_EQ(value, "");
}

// one_line changes only a text that holds a line end: "\\\rx" (backslash, CR, x) becomes two
// backslashes, then backslash r, then x, while "a\\b\f" is returned as it stands.
TEST(TrimBlanksAndLineEnds, Cases) {
  const struct {
    std::string text;
    std::string trimmed;
    bool lineEnd;
    std::string oneLine;
  } cases[] = {
      {"", "", false, ""},
      {"   ", "", false, "   "},
      {" a b ", "a b", false, " a b "},
      {"\ta \t", "\ta \t", false, "\ta \t"},  // only blanks are trimmed
      {"a\n", "a\n", true, "a\\n"},
      {" a\r ", "a\r", true, " a\\r "},
      {"\\\rx", "\\\rx", true, "\\\\\\rx"},
      {"a\\b\f", "a\\b\f", false, "a\\b\f"},  // as it stands without a line end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstallUtil::trim_blanks(c.text), c.trimmed) << c.text;
    EXPECT_EQ(InstallUtil::holds_line_end(c.text), c.lineEnd) << c.text;
    EXPECT_EQ(InstallUtil::one_line(c.text), c.oneLine) << c.text;
  }
}

// Any of space, tab, CR, LF, VT or FF makes the value wrapped in double quotes; embedded double
// quotes, $, backticks and backslashes are left unescaped.
TEST(QuoteStr, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"tab\tonly", "\"tab\tonly\""},
      {"cr\r", "\"cr\r\""},
      {"vt\v", "\"vt\v\""},
      {"say\"x\"", "say\"x\""},
      {"$ `x` \\", "\"$ `x` \\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(InstallUtil::quote_str(c.first), c.second);
  EXPECT_EQ(InstallUtil::quote_str(nullptr), "");
}

// Each text, quoted, comes back from the shell as one unchanged argument.
TEST(ShellQuote, ShellHandsBackTheExactText) {
  const std::vector<std::string> texts = {
      "", "plain", "it's", "''", "a b  c", "$HOME", "`id`", "$(id)", "a;b|c&d",
      "\\n\\", "\"q\"", "*", "-n", "line\nbreak"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // printf's format is fixed, so each quoted text arrives as a single %s argument; "-n" and an
    // empty text show that it is neither an option nor dropped.
    std::string cmd = "printf '[%s]' " + InstallUtil::shell_quote(text);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
    // A zero status from pclose means the shell ran the command without error.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(got, "[" + text + "]");
  }
}

// run_command returns a raw wait status that decode_status turns into the exit code (3 here);
// "kill -9 $$" kills the shell itself, which gives a nonzero decoded result, and -1 decodes to -1.
TEST(RunCommand, StatusIsDecoded) {
  EXPECT_EQ(InstallUtil::run_command("true"), 0);
  int exited = InstallUtil::run_command("exit 3");
  EXPECT_NE(exited, 0);
  EXPECT_EQ(InstallUtil::decode_status(exited), 3);
  int killed = InstallUtil::run_command("kill -9 $$");
  EXPECT_NE(killed, 0);
  EXPECT_NE(InstallUtil::decode_status(killed), 0);
  EXPECT_EQ(InstallUtil::decode_status(-1), -1);
}

}  // namespace
