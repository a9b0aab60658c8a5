/*
 * Exercises the base services through their C interface and the C++ trace wrapper: trace
 * specification parsing, flags cached against the unit's sync word, the trace line format,
 * whole-line writes, entry and exit events, each program's detail level, settings and recursive
 * locks. The TraceFile fixture points ZVJ_TRACE_FILE at a file in its TempDir, and WriteLine looks
 * that variable up on each write. Records cache their flags until the unit's sync word changes. So
 * a test that sets ZVJ_TYK1 must call TYK1_Refresh, and must unset it and refresh again at the end
 * so later tests are back at ERROR. Every record here belongs to testUnit and so shares one sync
 * word.
 */
#include "zvj.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"
#include "zvj_trace.h"

// The unit name shows in each trace line right after the thread id, and the line patterns below
// match on it; the macro starts the unit's sync word at 1.
TYK1_DEFINE_UNIT(testUnit, "ZVJTEST");

namespace {

using namespace vqxtest;

struct SpecCase {
  const char* spec;
  const char* unit;
  unsigned flags;
};

// An empty or blank spec falls back to ERROR, but a spec of unknown words alone gives 0, since the
// fallback applies only when no word is found. A group prefix ignores case ("ZJ9" matches
// "zj9util"), and an unclosed group runs to the end of the text. "(UNIT:VQX)" closes in its own
// word and adds nothing, and "(UNIT:)" has an empty prefix. In the last case only the second
// group's prefix begins "VQXJVM", giving STATE, 0x10; "ERROR FLOW" gives 0x80 | 0x40 = 0xc0.
TEST(TraceSpec, WordsAndGroups) {
  const SpecCase cases[] = {
      {nullptr, "VQXAGENT", TYK1_ERROR},
      {"", "VQXAGENT", TYK1_ERROR},
      {"   ", "VQXAGENT", TYK1_ERROR},
      {"NONE", "VQXAGENT", 0},
      {"ALL", "VQXAGENT", 0xffffffffu},
      {"ERROR FLOW", "VQXAGENT", 0xc0},
      {"detail State", "VQXAGENT", 0x11},
      {"BOGUS", "VQXAGENT", 0},
      {"BOGUS ERROR", "VQXAGENT", TYK1_ERROR},
      {"ERROR (UNIT:zj9 ALL)", "zj9inst", 0xffffffffu},
      {"ERROR (UNIT:zj9 ALL)", "VQXAGENT", TYK1_ERROR},
      {"(UNIT:ZJ9 STATE FLOW)", "zj9util", 0x50},
      {"(UNIT:zj9 STATE) DETAIL", "VQXJVM", TYK1_DETAIL},
      {"(UNIT:zj9 STATE) DETAIL", "zj9util", 0x11},
      {"(UNIT:zj9 ALL", "zj9util", 0xffffffffu},
      {"(UNIT:VQX) FLOW", "VQXJVM", TYK1_FLOW},
      {"(UNIT:) ERROR", "VQXJVM", TYK1_ERROR},
      {"(UNIT:QJM DETAIL) (UNIT:VQX STATE)", "VQXJVM", TYK1_STATE},
  };
  for (const SpecCase& c : cases)
    EXPECT_EQ(TYK1_ParseSpec(c.spec, c.unit), c.flags)
        << "spec " << (c.spec ? c.spec : "(null)") << " unit " << c.unit;
}

class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_ / "trace.log";
    // WriteLine compares this path with the one its open descriptor belongs to at each write, and
    // reopens when they differ.
    setenv("ZVJ_TRACE_FILE", path_.c_str(), 1);
  }
  // With the variable gone, WriteLine closes the file and later lines go to standard error.
  void TearDown() override { unsetenv("ZVJ_TRACE_FILE"); }
  TempDir dir_;
  std::string path_;
};

// The record is defined static with snapshot 0, and a sync word is never 0 (it starts at 1 and
// TYK1_Refresh skips 0). So the first TYK1_Flags always syncs, whether or not testUnit was synced
// before.
TEST_F(TraceFile, FlagsAreCachedUntilTheSyncWordChanges) {
  TYK1_DEFINE_RECORD(record, testUnit, "cached");
  setenv("ZVJ_TYK1", "DETAIL", 1);
  TYK1_Refresh();
  EXPECT_EQ(TYK1_Flags(&record), static_cast<unsigned>(TYK1_DETAIL));
  int snapshot = record.snapshot;
  EXPECT_EQ(snapshot, *record.sync);

  // A changed setting is not seen while the sync word stays.
  setenv("ZVJ_TYK1", "FLOW", 1);
  // The snapshot still equals the sync word, so the cached DETAIL comes back and ZVJ_TYK1 is not
  // read again.
  EXPECT_EQ(TYK1_Flags(&record), static_cast<unsigned>(TYK1_DETAIL));
  EXPECT_EQ(record.snapshot, snapshot);

  // Refresh re-reads the spec and bumps the sync word, so the next TYK1_Flags sees a mismatch and
  // re-syncs to FLOW.
  TYK1_Refresh();
  EXPECT_NE(*record.sync, snapshot);
  EXPECT_EQ(TYK1_Flags(&record), static_cast<unsigned>(TYK1_FLOW));
  EXPECT_EQ(record.snapshot, *record.sync);
  // Restores the ERROR default for later tests; the refresh is needed because the spec text is
  // kept until it is re-read.
  unsetenv("ZVJ_TYK1");
  TYK1_Refresh();
}

// A trailing line end is dropped, so each line ends with one. Inner "\n\t" is kept, so the stack
// line follows with no prefix. "%%" gives one percent sign.
TEST_F(TraceFile, LinesKeepTheirTextAndEvents) {
  TYK1_DEFINE_RECORD(record, testUnit, "lines");
  TYK1_Printf(&record, 12, "value=(%s) %d%%", "a b", 5);
  TYK1_Printf(&record, 13, "ends with a line end\n");
  TYK1_Printf(&record, 14, "java.lang.Error: x\n\tat A.main(A.java)");
  TYK1_Event(&record, 15, TYK1_ENTRY);
  TYK1_Event(&record, 16, TYK1_EXIT_VALUE, -3);
  TYK1_Event(&record, 17, TYK1_EXIT);
  std::string text = readFile(path_);
  const std::regex prefix(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] ZVJTEST lines\(\d+\): )");
  std::vector<std::string> expected = {
      "value=(a b) 5%", "ends with a line end",
      "java.lang.Error: x\n\tat A.main(A.java)", "Entry", "Exit rc=-3", "Exit"};
  std::string rest = text;
  for (const std::string& message : expected) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(rest, match, prefix)) << text;
    // Each prefix must start exactly where the previous line ended, so no stray text sits between
    // lines.
    EXPECT_EQ(match.position(0), 0) << rest;
    rest = match.suffix();
    // The message must be followed by exactly one line end.
    ASSERT_EQ(rest.compare(0, message.size() + 1, message + "\n"), 0) << rest;
    rest = rest.substr(message.size() + 1);
  }
  EXPECT_TRUE(rest.empty());
}

// The 20000-character message is larger than the first formatting attempt's room in AppendMessage.
// vsnprintf therefore runs again into a resized buffer, and the whole text must arrive.
TEST_F(TraceFile, LongMessageIsWrittenWhole) {
  TYK1_DEFINE_RECORD(record, testUnit, "long");
  std::string big(20000, 'x');
  TYK1_Printf(&record, 1, "<%s>", big.c_str());
  std::string text = readFile(path_);
  EXPECT_NE(text.find("<" + big + ">\n"), std::string::npos);
}

// Eight threads write 400 lines each through one record, so any interleaved write would break a
// line's pattern or its filler, and the count of 3200 shows no line was lost.
TEST_F(TraceFile, LinesOfSeveralThreadsNeverInterleave) {
  TYK1_DEFINE_RECORD(record, testUnit, "threads");
  const int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each thread's filler has its own letter and length: thread 0 writes 100 'a's, thread 7
      // writes 359 'h's.
      std::string filler(t * 37 + 100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        TYK1_Printf(&record, 1, "thread=%d line=%d %s end", t, i, filler.c_str());
    });
  for (auto& thread : threads) thread.join();
  std::istringstream lines(readFile(path_));
  std::string line;
  int count = 0;
  const std::regex whole(R"(.* threads\(1\): thread=(\d) line=\d+ ([a-h]+) end)");
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    int t = std::stoi(match[1]);
    // The filler must match the thread number in letter and length, so a piece of another thread's
    // line would show here.
    EXPECT_EQ(match[2].str(), std::string(t * 37 + 100, static_cast<char>('a' + t)));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// The trace lines of the scope tests as "function(line): message", under a
// trace specification each case sets.
class TraceScopeTest : public TraceFile {
 protected:
  // Resets the spec before the parent's teardown, so flags a case set do not reach the next test.
  void TearDown() override {
    unsetenv("ZVJ_TYK1");
    TYK1_Refresh();
    TraceFile::TearDown();
  }
  void Spec(const char* spec) {
    setenv("ZVJ_TYK1", spec, 1);
    TYK1_Refresh();
  }
  // Reads the file and empties it, returning each line from the function name on. The descriptor
  // opened with O_APPEND stays open, so its next write lands at the file's new end.
  std::vector<std::string> Take() {
    std::istringstream text(readFile(path_));
    writeFile(path_, "");
    // The first two fields are the date and the time.
    const std::regex line(R"(^\S+ \S+ \[\d+\] ZVJTEST (.*)$)");
    std::vector<std::string> lines;
    for (std::string l; std::getline(text, l);) {
      std::smatch match;
      EXPECT_TRUE(std::regex_match(l, match, line)) << l;
      lines.push_back(match[1]);
    }
    return lines;
  }
};

// A traced function that returns through exitWith or simply ends.
int tracedCall(TYK1_Record* record, bool withValue) {
  AgentTrace trace(record, 40);
  if (withValue) return trace.exitWith(41, -7);
  return 0;
}

// Without the FLOW bit there is neither entry nor exit, even when exitWith is called. With it, a
// plain end gives "Exit" at the scope's line, and exitWith gives "Exit rc=-7" at its own line.
TEST_F(TraceScopeTest, ExitEventExactlyWhenTheEntryWasRaised) {
  TYK1_DEFINE_RECORD(record, testUnit, "scoped");
  struct Case {
    const char* spec;
    bool withValue;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"ERROR", false, {}},
      {"ERROR", true, {}},
      {"DETAIL STATE", true, {}},
      {"FLOW", false, {"scoped(40): Entry", "scoped(40): Exit"}},
      {"FLOW", true, {"scoped(40): Entry", "scoped(41): Exit rc=-7"}},
      {"ALL", true, {"scoped(40): Entry", "scoped(41): Exit rc=-7"}},
  };
  for (const Case& c : cases) {
    Spec(c.spec);
    tracedCall(&record, c.withValue);
    EXPECT_EQ(Take(), c.lines) << c.spec << (c.withValue ? " value" : "");
  }
}

TEST_F(TraceScopeTest, FlagsAreReadOnceAsTheScopeBegins) {
  TYK1_DEFINE_RECORD(record, testUnit, "once");
  // Flow turned off inside the function still gives the entered scope its
  // exit, and turned on gives none to a scope that did not enter.
  Spec("FLOW DETAIL");
  {
    // The flags, FLOW and DETAIL, are copied into the scope here. Setting NONE afterwards neither
    // suppresses the detail line nor the exit.
    AgentTrace trace(&record, 7);
    Spec("NONE");
    TRACE_DETAIL(trace, "detail read at entry");
  }
  std::vector<std::string> lines = Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "once(7): Entry");
  // The detail line carries the macro's own line number, so only its message is checked.
  EXPECT_NE(lines[1].find("): detail read at entry"), std::string::npos);
  EXPECT_EQ(lines[2], "once(7): Exit");
  {
    // The spec is still NONE from the block above, so this scope does not enter, and turning on
    // FLOW before exitWith raises nothing.
    AgentTrace trace(&record, 7);
    Spec("FLOW");
    trace.exitWith(8, 1);
  }
  { AgentTrace trace(&record, 7); }
  EXPECT_EQ(Take(),
            (std::vector<std::string>{"once(7): Entry", "once(7): Exit"}));
}

// The one-argument constructor uses record.line, which the record macro sets to the line of its
// definition; exitWith without a line uses that too.
TEST_F(TraceScopeTest, WithoutALineTheEventsCarryTheRecordsLine) {
  TYK1_DEFINE_RECORD(record, testUnit, "ownLine");
  const std::string at = "ownLine(" + std::to_string(record.line) + "): ";
  Spec("FLOW");
  { AgentTrace trace(&record); }
  {
    AgentTrace trace(&record);
    trace.exitWith(3);
    trace.exitWith(4);  // a second return value raises nothing more
  }
  EXPECT_EQ(Take(), (std::vector<std::string>{at + "Entry", at + "Exit",
                                              at + "Entry", at + "Exit rc=3"}));
}

// AgentLevels takes DETAIL (0x01) as its detail bit and InstallLevels takes STATE (0x10);
// TRACE_ALWAYS writes under any flags. For example, "STATE" gives 0x10, so only the installer's
// detail and the always line appear.
TEST_F(TraceScopeTest, EachProgramHasItsDetailLevel) {
  TYK1_DEFINE_RECORD(record, testUnit, "levels");
  struct Case {
    const char* spec;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"NONE", {"always"}},
      {"ERROR", {"error", "always"}},
      {"DETAIL", {"agent detail", "always"}},
      {"STATE", {"installer detail", "always"}},
      {"ALL", {"agent detail", "installer detail", "error", "always"}},
  };
  for (const Case& c : cases) {
    Spec(c.spec);
    AgentLevels agent(&record);
    InstallLevels installer(&record);
    TRACE_DETAIL(agent, "agent detail");
    TRACE_DETAIL(installer, "installer detail");
    TRACE_ERROR(installer, "error");
    TRACE_ALWAYS(agent, "always");
    std::vector<std::string> messages;
    for (const std::string& line : Take())
      messages.push_back(line.substr(line.find(": ") + 2));
    EXPECT_EQ(messages, c.messages) << c.spec;
  }
}

// "ZVJ_TEST_SETTING=" is 17 characters, so index 17 is the value's first letter. Changing it
// leaves the setting alone because PutEnv hands putenv its own copy.
TEST(Settings, PutEnvCopiesItsText) {
  char text[] = "ZVJ_TEST_SETTING=first";
  ASSERT_EQ(QSV1_PutEnv(text), 0);
  text[17] = 'X';
  EXPECT_STREQ(QSV1_GetEnv("ZVJ_TEST_SETTING", nullptr), "first");
  ASSERT_EQ(QSV1_PutEnv("ZVJ_TEST_SETTING=second"), 0);
  EXPECT_STREQ(QSV1_GetEnv("ZVJ_TEST_SETTING", nullptr), "second");
  EXPECT_STREQ(getenv("ZVJ_TEST_SETTING"), "second");
  // A text without "=" is refused before any copy is made.
  EXPECT_EQ(QSV1_PutEnv("no equals sign"), -1);
  EXPECT_EQ(QSV1_GetEnv("ZVJ_TEST_UNSET_SETTING", nullptr), nullptr);
  EXPECT_STREQ(QSV1_GetEnv("ZVJ_TEST_UNSET_SETTING", "dflt"), "dflt");
}

// Copies are never freed, so pointers handed out earlier keep their text after the setting
// changes. Putting "ZQ=first" again reuses its kept copy, since it still compares equal.
TEST(Settings, ValuesHandedOutStayValid) {
  // A short name puts the value where a freed block keeps the allocator's
  // own words, and blocks of the same size take a freed copy's place.
  ASSERT_EQ(QSV1_PutEnv("ZQ=first"), 0);
  const char* first = QSV1_GetEnv("ZQ", nullptr);
  ASSERT_EQ(QSV1_PutEnv("ZQ=secnd"), 0);
  const char* second = QSV1_GetEnv("ZQ", nullptr);
  ASSERT_EQ(QSV1_PutEnv("ZQ=first"), 0);
  std::vector<char*> blocks;
  for (int i = 0; i < 16; ++i) blocks.push_back(strdup("ZQ=XXXXX"));
  EXPECT_STREQ(first, "first");
  EXPECT_STREQ(second, "secnd");
  EXPECT_STREQ(QSV1_GetEnv("ZQ", nullptr), "first");
  for (char* block : blocks) free(block);

  // A text put again after its value was written over is its own text.
  ASSERT_EQ(QSV1_PutEnv("ZQ=secnd"), 0);
  // Writing through the handed-out pointer turns that kept copy into "ZQ=Secnd". The later put of
  // "ZQ=secnd" then fails the strcmp check and makes a fresh copy.
  QSV1_GetEnv("ZQ", nullptr)[0] = 'S';
  ASSERT_EQ(QSV1_PutEnv("ZQ=first"), 0);
  ASSERT_EQ(QSV1_PutEnv("ZQ=secnd"), 0);
  EXPECT_STREQ(QSV1_GetEnv("ZQ", nullptr), "secnd");
}

TEST(Settings, PutEnvReachesStartedPrograms) {
  ASSERT_EQ(QSV1_PutEnv("ZVJ_TEST_CHILD=seen by the shell"), 0);
  // The shell inherits the process environment; printf '%s' prints the value with no line end.
  FILE* shell = popen("printf '%s' \"$ZVJ_TEST_CHILD\"", "r");
  ASSERT_NE(shell, nullptr);
  char buffer[64] = {0};
  size_t n = fread(buffer, 1, sizeof buffer - 1, shell);
  pclose(shell);
  EXPECT_EQ(std::string(buffer, n), "seen by the shell");
}

TEST(Locks, SameThreadMayTakeTheLockAgain) {
  QSV1_Lock lock;
  QSV1_InitLock(&lock);
  // The lock is recursive, so the second take by the same thread returns at once, and two releases
  // are needed.
  QSV1_GetLock(&lock);
  QSV1_GetLock(&lock);
  QSV1_ReleaseLock(&lock);
  QSV1_ReleaseLock(&lock);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        QSV1_GetLock(&lock);
        ++counter;
        QSV1_ReleaseLock(&lock);
      }
    });
  for (auto& thread : threads) thread.join();
  // Four threads of 10000 increments each reach 40000 only if no increments ran at the same time.
  EXPECT_EQ(counter, 40000);
  QSV1_DestroyLock(&lock);
}

}  // namespace
