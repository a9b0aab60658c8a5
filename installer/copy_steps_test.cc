// Copy steps over real folders: the plain-file copy of one directory and
// the tree copy with its flag letters.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "install_result.h"
#include "installer.h"
#include "test_files.h"
#include "test_trace.h"

namespace {

using namespace vqxtest;

// Each test gets its own temporary folder with empty src and dst subfolders, and an installer
// whose SRCPATH and HOMEPATH symbols end in a slash; the traces checked below show the expanded
// paths without that trailing slash.
class CopyStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    mkdir((tmp / "src").c_str(), 0755);
    mkdir((tmp / "dst").c_str(), 0755);
    inst.add_path_symbol("SRCPATH", (tmp / "src/").c_str());
    inst.add_path_symbol("HOMEPATH", (tmp / "dst/").c_str());
  }

  // Declared first, so the folder exists before the trace log is placed in it, and, since members
  // are destroyed in reverse order, it outlives the installer and the trace.
  TempDir tmp;
  // Sends the trace to trace.log in the folder, where trace.has and trace.text search the lines
  // the copy steps wrote.
  ScopedTrace trace{tmp / "trace.log", "ERROR (UNIT:zj9 ALL)",
                    TraceSetting::kSettingsLayer};
  Installer610 inst;
};

TEST_F(CopyStepsTest, CopyReplacesPlainFilesWithoutCarriageReturns) {
  mkdir((tmp / "src/sub").c_str(), 0755);
  // The lone carriage return inside "tw\ro" shows that every one is dropped, not only those before
  // a newline; dst/a already exists to show that it is replaced.
  writeFile(tmp / "src/a", "one\r\ntw\ro\r\n");
  writeFile(tmp / "src/b", "b\n");
  writeFile(tmp / "src/sub/g", "g\n");
  writeFile(tmp / "dst/a", "old\n");

  EXPECT_EQ(0, inst.copy("${SRCPATH}", "${HOMEPATH}"));
  EXPECT_EQ("one\ntwo\n", readFile(tmp / "dst/a"));
  EXPECT_EQ(0200u, modeBits(tmp / "dst/a") & 0200u);
  EXPECT_EQ("b\n", readFile(tmp / "dst/b"));
  // copy takes only the non-directory entries of src, so sub and its file g are not copied.
  EXPECT_FALSE(pathExists(tmp / "dst/sub"));
  EXPECT_TRUE(trace.has("expanded src path <" + tmp.path() + "/src>"));
  EXPECT_TRUE(trace.has("expanded dst path <" + tmp.path() + "/dst>"));
}

TEST_F(CopyStepsTest, CopyWithNothingToCopy) {
  mkdir((tmp / "src/empty").c_str(), 0755);
  // An empty source gives a list with no names, so nothing is copied and the destination is never
  // made.
  EXPECT_EQ(0, inst.copy("${SRCPATH}/empty", "${HOMEPATH}/none"));
  EXPECT_FALSE(pathExists(tmp / "dst/none"));

  // A missing source makes the file list fail, which copy treats as nothing to do and returns 0.
  EXPECT_EQ(0, inst.copy("${SRCPATH}/missing", "${HOMEPATH}"));
  EXPECT_TRUE(
      trace.has("No file to process in <" + tmp.path() + "/src/missing>"));
}

TEST_F(CopyStepsTest, CopyIntoMissingDirectoryStopsAtFirstFile) {
  writeFile(tmp / "src/a", "a\n");
  writeFile(tmp / "src/b", "b\n");
  EXPECT_EQ(RESULT_COPY_FAILED, inst.copy("${SRCPATH}", "${HOMEPATH}/missing"));
  EXPECT_FALSE(pathExists(tmp / "dst/missing"));
  std::string text = trace.text();
  // The order in which names are copied is not fixed, so only the common prefix of the failure
  // message is searched for.
  std::size_t first = text.find("Error: Copy src <" + tmp.path() + "/src/");
  ASSERT_NE(std::string::npos, first);
  // Only one failure is reported: the remaining names are not tried.
  EXPECT_EQ(std::string::npos, text.find("Error: Copy src", first + 1));
}

// Bad patterns, the same for both copy operations.
TEST_F(CopyStepsTest, BadPatternsGiveBadArgument) {
  struct Case {
    const char* src;
    const char* dst;
    const char* message;
  } cases[] = {
      {"", "${HOMEPATH}", "Error: Bad src path <>"},
      {"${NOPE}/x", "${ALSO}", "Error: Bad src path <${NOPE}/x>"},
      {"${SRCPATH", "${HOMEPATH}", "Error: Bad src path <${SRCPATH>"},
      {"${SRCPATH}", "", "Error: Bad dst path <>"},
      {"${SRCPATH}", "${HOMEPATH}/${}", "Error: Bad dst path <${HOMEPATH}/${}>"},
  };
  // Every bad pattern is tried with copy (kind 1) and recursive_copy (kind 2), since both expand
  // their paths the same way.
  for (const Case& c : cases) {
    for (int kind = 1; kind <= 2; ++kind) {
      SCOPED_TRACE(std::string(c.src) + " " + c.dst + " kind " +
                   std::to_string(kind));
      // Emptying the log keeps one run's messages from satisfying the checks of the next.
      writeFile(tmp / "trace.log", "");
      int rc = kind == 1 ? inst.copy(c.src, c.dst)
                         : inst.recursive_copy(c.src, c.dst, "O");
      EXPECT_EQ(RESULT_BAD_ARGUMENT, rc);
      EXPECT_TRUE(trace.has(c.message));
      // A bad source stops before the destination is looked at.
      if (std::string(c.message).find("src") != std::string::npos) {
        EXPECT_FALSE(trace.has("Bad dst path"));
      }
      // Even where only dst is bad, the expanded source is not traced, so the expanded paths are
      // traced only once both patterns expand.
      EXPECT_FALSE(trace.has("expanded src path"));
    }
  }
}

// Each flag text against a destination that holds a copy of one file
// (read-only where the flags copy with cp or not at all) and lacks another
// file and a subdirectory.
TEST_F(CopyStepsTest, RecursiveCopyFlagLetters) {
  // Only the upper-case letters O and T count, so "ot" acts as "" and "TxO" as "OT". Without O the
  // existing copy keeps "old\n"; the missing file is copied whatever the flags, keeping its
  // carriage returns unless T is given.
  struct Case {
    const char* flags;
    const char* existing;  // content of the file that was there
    const char* added;     // content of the file that was missing
    bool readOnly;         // the existing copy has mode 0444
  } cases[] = {
      {"O", "new\r\nline\r\n", "m\r\n", true},
      {"OT", "new\nline\n", "m\n", false},
      {"T", "old\n", "m\n", true},
      {"", "old\n", "m\r\n", true},
      {"ot", "old\n", "m\r\n", true},
      {"TxO", "new\nline\n", "m\n", false},
  };
  mkdir((tmp / "src/tree").c_str(), 0755);
  mkdir((tmp / "src/tree/sub").c_str(), 0755);
  writeFile(tmp / "src/tree/existing", "new\r\nline\r\n");
  writeFile(tmp / "src/tree/added", "m\r\n");
  writeFile(tmp / "src/tree/sub/deep", "d\r\n");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("flags ") + c.flags);
    std::string to = "out" + std::to_string(n++);
    mkdir((tmp / "dst/" + to).c_str(), 0755);
    writeFile(tmp / "dst/" + to + "/existing", "old\n");
    if (c.readOnly) chmod((tmp / "dst/" + to + "/existing").c_str(), 0444);

    EXPECT_EQ(0, inst.recursive_copy("${SRCPATH}/tree", "${HOMEPATH}/" + to,
                                     c.flags));
    std::string base = tmp / "dst/" + to;
    EXPECT_EQ(c.existing, readFile(base + "/existing"));
    EXPECT_EQ(c.added, readFile(base + "/added"));
    // A replaced copy ends writable by its owner even where it was 0444; a kept read-only copy
    // keeps mode 0444.
    if (std::string(c.existing) != "old\n") {
      EXPECT_EQ(0200u, modeBits(base + "/existing") & 0200u);
    } else if (c.readOnly) {
      EXPECT_EQ(0444u, modeBits(base + "/existing"));
    }
    EXPECT_TRUE(pathExists(base + "/sub/deep"));
  }
}

TEST_F(CopyStepsTest, RecursiveCopyKeepsExistingSubdirectories) {
  mkdir((tmp / "src/tree").c_str(), 0755);
  mkdir((tmp / "src/tree/sub").c_str(), 0755);
  writeFile(tmp / "src/tree/sub/f", "f\n");
  // dst/sub already exists with mode 0700 and a file of its own; both the file and the mode must
  // survive the copy.
  mkdir((tmp / "dst/sub").c_str(), 0700);
  writeFile(tmp / "dst/sub/mine", "mine\n");

  EXPECT_EQ(0, inst.recursive_copy("${SRCPATH}/tree", "${HOMEPATH}", "O"));
  EXPECT_EQ("f\n", readFile(tmp / "dst/sub/f"));
  EXPECT_EQ("mine\n", readFile(tmp / "dst/sub/mine"));
  EXPECT_EQ(0700u, modeBits(tmp / "dst/sub"));
}

TEST_F(CopyStepsTest, RecursiveCopyOfMissingOrPlainSource) {
  EXPECT_EQ(0, inst.recursive_copy("${SRCPATH}/missing", "${HOMEPATH}", "O"));
  EXPECT_TRUE(trace.has("src <" + tmp.path() +
                        "/src/missing> does not exist.  no work to do."));

  // A source that exists but is a plain file passes the stat check, so xcopy runs and its failure
  // is returned.
  writeFile(tmp / "src/plain", "p\n");
  EXPECT_EQ(RESULT_COPY_FAILED,
            inst.recursive_copy("${SRCPATH}/plain", "${HOMEPATH}", "O"));
}

// The tree copy does not make a missing destination folder: it fails and leaves none behind.
TEST_F(CopyStepsTest, RecursiveCopyIntoMissingDestinationFails) {
  mkdir((tmp / "src/tree").c_str(), 0755);
  writeFile(tmp / "src/tree/f", "f\n");
  EXPECT_EQ(RESULT_COPY_FAILED,
            inst.recursive_copy("${SRCPATH}/tree", "${HOMEPATH}/no", ""));
  EXPECT_FALSE(pathExists(tmp / "dst/no"));
}

}  // namespace
