/*
 * Tests a framework that carries out a script of request commands. QJM_ParseLine turns each line
 * into a QJM_Command. qjmmain reads the file named by QJM_SCRIPT and acts through registered table
 * managers, printing each event as a line that begins "qjm: ". Test requests count their samples
 * and destructions in shared atomics, which each test zeroes before a run and reads after it.
 * Managers are function-local statics, so they outlive every run that uses them. Several tests
 * block thread creation by making the default stack size unmappable, then check the error lines
 * and that the script goes on.
 */
#include "qjm.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "qjm_internal.h"
#include "test_files.h"

namespace {

using namespace vqxtest;

// Counts TakeSample calls across all requests; atomic because spawned threads sample at the same
// time.
std::atomic<int> g_samples{0};
// Counts request destructions, so a test can tell that drop and the end of a run each free a
// request once.
std::atomic<int> g_destroyed{0};

// A request with a two-column, 8-byte row: "a" at 0 (4 bytes), "b" at 4.
class TestRequest : public vexra {
 public:
  TestRequest(RequestDetail* detail, ContextInfo* context, TableManager* owner)
      : vexra(detail, context, owner) {
    // Eight bytes holds the two 4-byte columns that GetColumnInfo places at offsets 0 and 4.
    _data.rowSize = 8;
  }
  ~TestRequest() override { ++g_destroyed; }
  void PrintSelf() override { QJM_Print("test dump type=%d", sampleType); }
  void TakeSample() override { ++g_samples; }
  unsigned long NumColumns() override { return 2; }
  unsigned long GetColumnInfo(ColumnInfo* info, int index) override {
    // The columns command asks for index -1 and for index count as well, so both print this error
    // code.
    if (index < 0 || index >= 2) return 0x21060007;
    info->name = index == 0 ? "a" : "b";
    // Index 0 gives offset 0 and index 1 gives offset 4, inside the 8-byte row.
    info->offset = index * 4;
    info->length = 4;
    info->type = 9;
    return 0;
  }
  // Tests the named column's 4 bytes, found at its offset in the row, against the value; an
  // unknown column name is never an exception.
  unsigned long ColumnIsException(char* row, char* column, _IntfOper op,
                                  char* value) override {
    if (strcmp(column, "a") == 0) return IsException(op, row, value, 4);
    if (strcmp(column, "b") == 0) return IsException(op, row + 4, value, 4);
    return 0;
  }
};

// A manager whose requests are of the class `Request`.
template <class Request>
class ManagerOf : public TableManager {
 public:
  using TableManager::TableManager;
  // Each request gets this manager as owner; the framework, not the test, destroys what is
  // returned here.
  vexra* CreateVexra(RequestDetail* detail, ContextInfo* context) override {
    return new Request(detail, context, this);
  }
};
using TestManager = ManagerOf<TestRequest>;

// Writes the script into a temporary directory that lives through the run, points QJM_SCRIPT at it
// and returns all stdout printed by qjmmain. The variable is unset afterwards so later direct
// calls see no script.
std::string RunScript(const std::string& script) {
  TempDir dir;
  const std::string path = dir / "script";
  EXPECT_TRUE(writeFile(path, script));
  setenv("QJM_SCRIPT", path.c_str(), 1);
  testing::internal::CaptureStdout();
  qjmmain(0, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("QJM_SCRIPT");
  return out;
}

// Lines that set no field keep the defaults: type 0, interval 60, count 1, empty table and
// situation. EXCEPTION maps to type 1 and DEMAND to 3, and the table's "\\r" and "\\x41" escapes
// decode to a carriage return and 'A'.
TEST(Script, ParsesEachCommand) {
  struct Case {
    const char* line;
    QJM_Command::Kind kind;
    const char* table;
    int type, interval, count;
    const char* situation;
  } cases[] = {
      {"", QJM_Command::kNone, "", 0, 60, 1, ""},
      {"   # comment", QJM_Command::kNone, "", 0, 60, 1, ""},
      {"request r1 T1 EXCEPTION", QJM_Command::kRequest, "T1", 1, 60, 1, ""},
      {"request r1 T1 DEMAND 30 A=x", QJM_Command::kRequest, "T1", 3, 30, 1, "A=x"},
      {"request r1 T\\r\\x41 4 0", QJM_Command::kRequest, "T\rA", 4, 0, 1, ""},
      {"sample r1", QJM_Command::kSample, "", 0, 60, 1, ""},
      {"sample r1 5", QJM_Command::kSample, "", 0, 60, 5, ""},
      {"spawn r1 8", QJM_Command::kSpawn, "", 0, 60, 8, ""},
      {"columns r1", QJM_Command::kColumns, "", 0, 60, 1, ""},
      {"dump r1", QJM_Command::kDump, "", 0, 60, 1, ""},
      {"\tdrop   r1 ", QJM_Command::kDrop, "", 0, 60, 1, ""},
      {"stop", QJM_Command::kStop, "", 0, 60, 1, ""},
  };
  for (const Case& c : cases) {
    QJM_Command command;
    std::string reason;
    ASSERT_EQ(QJM_ParseLine(c.line, &command, &reason), 0) << c.line << ": " << reason;
    EXPECT_EQ(command.kind, c.kind) << c.line;
    EXPECT_EQ(command.table, c.table) << c.line;
    EXPECT_EQ(command.type, c.type) << c.line;
    EXPECT_EQ(command.interval, c.interval) << c.line;
    EXPECT_EQ(command.count, c.count) << c.line;
    EXPECT_EQ(command.situation, c.situation) << c.line;
  }
}

// Each line must return 1 with a non-empty reason: an unknown verb, a missing or unknown type,
// types 5 and 0, a negative or overlong interval, extra words, bad escapes, a missing id, a count
// of 0 or not a number, or a spawn count of 100000.
TEST(Script, RefusesBadLines) {
  const char* bad[] = {
      "frobnicate r1",         "request r1 T1",          "request r1 T1 SOMETIMES",
      "request r1 T1 5",       "request r1 T1 0",        "request r1 T1 1 -5",
      "request r1 T1 1 9999999999999", "request r1 T1 1 60 S extra",
      "request r1 T\\q 1",     "request r1 T\\x4 1",     "sample",
      "sample r1 0",           "sample r1 x",            "sample r1 2 3",
      "spawn r1 100000",       "columns",                "columns r1 2",
      "stop now",
  };
  for (const char* line : bad) {
    QJM_Command command;
    std::string reason;
    EXPECT_EQ(QJM_ParseLine(line, &command, &reason), 1) << line;
    EXPECT_FALSE(reason.empty()) << line;
  }
}

// Samples: "sample r1 3" gives 3 and "spawn r1 4" gives one per thread, 4 more, for 7. The "sample
// r1" after the drop fails, and "sample r3" follows stop, so it is not carried out.
TEST(Framework, CarriesOutTheScript) {
  static TestManager manager("QX", "SCRIPT1");
  ASSERT_EQ(TableManager::RegisterWithManager(&manager), 0u);
  g_samples = 0;
  g_destroyed = 0;
  std::string out = RunScript(
      "# a comment\n"
      "request r1 SCRIPT1 EXCEPTION 30\n"
      "sample r1 3\n"
      "spawn r1 4\n"
      "columns r1\n"
      "dump r1\n"
      "bogus\n"
      "sample nobody\n"
      "request r2 NOSUCHTABLE 1\n"
      "request r1 SCRIPT1 1\n"
      "request r3 SCRIPT1 DEMAND\n"
      "drop r1\n"
      "sample r1\n"
      "stop\n"
      "sample r3\n");
  EXPECT_EQ(g_samples.load(), 7);
  EXPECT_EQ(g_destroyed.load(), 2);  // r1 dropped, r3 at the end
  EXPECT_EQ(manager.requests.Count(), 0);
  const char* expected =
      "qjm: columns r1 count=2\n"
      "qjm: column -1 rc=0x21060007 name= offset=0 length=0 type=0\n"
      "qjm: column 0 rc=0x0 name=a offset=0 length=4 type=9\n"
      "qjm: column 1 rc=0x0 name=b offset=4 length=4 type=9\n"
      "qjm: column 2 rc=0x21060007 name= offset=0 length=0 type=0\n"
      "qjm: test dump type=1\n"
      "qjm: error line 7: unknown command bogus\n"
      "qjm: error line 8: no request nobody\n"
      "qjm: error line 9: no manager for table NOSUCHTABLE\n"
      "qjm: error line 10: request r1 exists already\n"
      "qjm: error line 13: no request r1\n";
  EXPECT_EQ(out, expected);
}

// A request that prints when it is made and destroyed, numbered in the
// order made, so a test sees which request each line is about.
class CountedRequest : public TestRequest {
 public:
  CountedRequest(RequestDetail* detail, ContextInfo* context, TableManager* owner)
      : TestRequest(detail, context, owner),
        name_(std::string(context->requestId) + "#" + std::to_string(++made_)) {
    QJM_Print("made %s", name_.c_str());
  }
  ~CountedRequest() override { QJM_Print("destroyed %s", name_.c_str()); }
  static int made_;

 private:
  std::string name_;
};
// Reset before each case, so the numbers in the expected output start at 1.
int CountedRequest::made_ = 0;

using CountedManager = ManagerOf<CountedRequest>;

// The cases show that drop frees an id for reuse, that a second request under a held id leaves the
// first in place, and that at the end held requests are destroyed in the order they were made:
// b#2, c#5, then a#6.
TEST(Framework, DropForgetsTheIdAndEveryRequestIsDestroyedOnce) {
  static CountedManager manager("QX", "CQ");
  ASSERT_EQ(TableManager::RegisterWithManager(&manager), 0u);
  struct Case {
    const char* what;
    const char* script;
    const char* out;
  } cases[] = {
      {"used again after drop",
       "request a CQ INTERVAL\ndrop a\nrequest a CQ INTERVAL\nstop\n",
       "qjm: made a#1\nqjm: destroyed a#1\nqjm: made a#2\nqjm: destroyed a#2\n"},
      {"used again while held: the first request stays",
       "request a CQ EXCEPTION\nrequest a CQ DEMAND\ndump a\ndrop a\ndump a\n",
       "qjm: made a#1\nqjm: error line 2: request a exists already\n"
       "qjm: test dump type=1\nqjm: destroyed a#1\nqjm: error line 5: no request a\n"},
      {"the end destroys those held in the order made",
       "request a CQ 1\nrequest b CQ 1\ndrop a\nrequest a CQ 1\nrequest c CQ 1\n"
       "drop c\nrequest c CQ 1\ndrop a\nrequest a CQ 1\n",
       "qjm: made a#1\nqjm: made b#2\nqjm: destroyed a#1\nqjm: made a#3\n"
       "qjm: made c#4\nqjm: destroyed c#4\nqjm: made c#5\nqjm: destroyed a#3\n"
       "qjm: made a#6\nqjm: destroyed b#2\nqjm: destroyed c#5\nqjm: destroyed a#6\n"},
  };
  for (const Case& c : cases) {
    CountedRequest::made_ = 0;
    EXPECT_EQ(RunScript(c.script), c.out) << c.what;
    EXPECT_EQ(manager.requests.Count(), 0) << c.what;
  }
}

// The loader runs before the script and its return value is printed; an empty script adds nothing.
// Clearing the loader afterwards keeps later runs free of it.
TEST(Framework, CallsTheLoaderFirst) {
  JQA_RegisterAgentLoader([]() -> unsigned long {
    QJM_Print("in loader");
    return 7;
  });
  std::string out = RunScript("");
  JQA_RegisterAgentLoader(nullptr);
  EXPECT_EQ(out, "qjm: in loader\nqjm: loader rc=7\n");
}

// Sets the stack size of threads made with the default attributes, and puts
// the old one back at its end.
class DefaultStackSize {
 public:
  // saved_ keeps the old default; a zero or unreadable size counts as failure, so set_ is true
  // only when the new default really took effect.
  explicit DefaultStackSize(size_t size) {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    if (pthread_attr_getstacksize(&attr, &saved_) == 0 && saved_ != 0 &&
        pthread_attr_setstacksize(&attr, size) == 0)
      set_ = pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
  }
  // Restores the old size only when the constructor changed it.
  ~DefaultStackSize() {
    if (!set_) return;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    if (pthread_attr_setstacksize(&attr, saved_) == 0)
      pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  DefaultStackSize(const DefaultStackSize&) = delete;
  DefaultStackSize& operator=(const DefaultStackSize&) = delete;
  bool set() const { return set_; }

 private:
  size_t saved_ = 0;
  bool set_ = false;
};

// No address space holds a stack of a petabyte, so while this size is the
// default every thread creation fails, the way it does when memory runs
// out, in every build.
constexpr size_t kNoStackFits = size_t(1) << 50;

// Global because the loader is a captureless lambda; resetting it after the run restores the
// default stack size.
std::unique_ptr<DefaultStackSize> g_noThreads;

// The loader runs on the framework thread, which already exists, so only threads made by spawn
// fail. Both spawns, the second with the default count of 1, report 0 made with EAGAIN. "sample a
// 2" runs on the framework thread and gives the 2 samples. A loader rc of 1 would show the size
// could not be set.
TEST(Framework, SpawnThatGetsNoThreadSaysSoAndTheScriptGoesOn) {
  static TestManager manager("QX", "NOTHREADS");
  ASSERT_EQ(TableManager::RegisterWithManager(&manager), 0u);
  // Set on the framework thread, which exists by then.
  JQA_RegisterAgentLoader([]() -> unsigned long {
    g_noThreads.reset(new DefaultStackSize(kNoStackFits));
    return g_noThreads->set() ? 0 : 1;
  });
  g_samples = 0;
  std::string out = RunScript(
      "request a NOTHREADS EXCEPTION\nspawn a 4\nsample a 2\nspawn a\ndump a\n");
  g_noThreads.reset();
  JQA_RegisterAgentLoader(nullptr);
  EXPECT_EQ(g_samples.load(), 2);
  EXPECT_EQ(out, std::string("qjm: loader rc=0\n"
                             "qjm: error line 2: spawn made 0 of 4 threads: ") +
                     strerror(EAGAIN) +
                     "\nqjm: error line 4: spawn made 0 of 1 threads: " +
                     strerror(EAGAIN) + "\nqjm: test dump type=1\n");
  EXPECT_EQ(manager.requests.Count(), 0);
}

// The default is set before qjmmain, so the framework thread itself cannot be made. qjmmain
// returns 1 and prints only that reason; "in loader" is absent, so the loader is not called. The
// block's end restores the default before the last run.
TEST(Framework, MainThatCannotStartItsThreadSaysWhyAndFails) {
  JQA_RegisterAgentLoader([]() -> unsigned long {
    QJM_Print("in loader");
    return 0;
  });
  std::string out;
  int rc;
  {
    DefaultStackSize noThreads(kNoStackFits);
    ASSERT_TRUE(noThreads.set());
    testing::internal::CaptureStdout();
    rc = qjmmain(0, nullptr);
    out = testing::internal::GetCapturedStdout();
  }
  JQA_RegisterAgentLoader(nullptr);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, std::string("qjm: cannot start the framework thread: ") +
                     strerror(EAGAIN) + "\n");
  // Threads can be had again: the next run is a plain one.
  EXPECT_EQ(RunScript(""), "");
}

// The case as it comes: a process whose address space holds a few thread
// stacks but not 256. The child gets 64 MiB above what it holds and 8 MiB
// stacks, so spawn gets some threads, never all.
TEST(Framework, SpawnUnderAnAddressSpaceLimitJoinsTheThreadsItMade) {
#ifdef VQX_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve and map address space of their own "
                  "that a tight limit would starve";
#endif
  // The forked child sets RLIMIT_AS and an arena limit that would otherwise stay on the test
  // process, and reports back through a file.
  static TestManager manager("QX", "LIMITED");
  ASSERT_EQ(TableManager::RegisterWithManager(&manager), 0u);
  TempDir dir;
  const std::string script = dir / "script";
  const std::string output = dir / "out";
  ASSERT_TRUE(writeFile(script,
                        "request a LIMITED EXCEPTION\nspawn a 256\nsample a\n"));
  // Flushing before the fork keeps buffered output from being written twice, once by each process.
  fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit codes 10 to 13 name the setup step that failed; the parent accepts only 0.
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(10);
    setenv("QJM_SCRIPT", script.c_str(), 1);
    // One arena: a thread's own arena would take 64 MiB of the room.
    mallopt(M_ARENA_MAX, 1);
    // 256 stacks of 8 MiB would need 2 GiB, far beyond the 64 MiB of headroom, so only a few can
    // be made.
    DefaultStackSize stacks(8 << 20);
    if (!stacks.set()) _exit(11);
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(12);
    fclose(statm);
    // The first field of /proc/self/statm is the total program size in pages; times the page size
    // it gives the bytes of address space held now.
    rlim_t held = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE);
    // Soft and hard limits are both what is held plus 64 MiB.
    struct rlimit limit = {held + (64 << 20), held + (64 << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(13);
    g_samples = 0;
    int rc = qjmmain(0, nullptr);
    printf("rc=%d samples=%d\n", rc, g_samples.load());
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string out = readFile(output);
  int made = -1, line = 0, asked = 0, rc = -1, samples = -1;
  char reason[200] = "";
  // Six conversions succeed only when the output is exactly the one spawn error line followed by
  // the child's rc line.
  ASSERT_EQ(sscanf(out.c_str(),
                   "qjm: error line %d: spawn made %d of %d threads: %199[^\n]\n"
                   "rc=%d samples=%d",
                   &line, &made, &asked, reason, &rc, &samples),
            6)
      << out;
  EXPECT_EQ(line, 2);
  EXPECT_EQ(asked, 256);
  EXPECT_GE(made, 1);
  EXPECT_LT(made, 256);
  EXPECT_STREQ(reason, strerror(EAGAIN));
  EXPECT_EQ(rc, 0);
  // Each thread made took its sample, and so did the line after the spawn.
  EXPECT_EQ(samples, made + 1);
}

// A table name already registered under an application is refused; the same name under another
// application is accepted. Each attempt prints its rc with the table escaped, so "\r" appears as
// "\\r".
TEST(Framework, RefusesASecondManagerForOneTable) {
  static TestManager first("QX", "TWICE\r");
  static TestManager second("QX", "TWICE\r");
  static TestManager otherAppl("QY", "TWICE\r");
  testing::internal::CaptureStdout();
  EXPECT_EQ(TableManager::RegisterWithManager(&first), 0u);
  EXPECT_EQ(TableManager::RegisterWithManager(&second), QJM_ALREADY_REGISTERED);
  EXPECT_EQ(TableManager::RegisterWithManager(&otherAppl), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "qjm: registered appl=(QX) table=(TWICE\\r) rc=0\n"
            "qjm: registered appl=(QX) table=(TWICE\\r) rc=" +
                std::to_string(QJM_ALREADY_REGISTERED) +
                "\n"
                "qjm: registered appl=(QY) table=(TWICE\\r) rc=0\n");
}

TEST(Framework, EscapesControlCharacters) {
  // sizeof minus 1 leaves out the closing zero. Tab, CR and LF become \t, \r and \n, a backslash
  // is doubled, and bytes 0x01, 0x7f and 0xe9 become lowercase \x escapes.
  const char text[] = "a\tb\rc\n\\\x01\x7f\xe9z";
  EXPECT_EQ(QJM_Escape(text, sizeof text - 1), "a\\tb\\rc\\n\\\\\\x01\\x7f\\xe9z");
}

// A request whose one column's name holds a line end.
class LineEndColumnRequest : public TestRequest {
 public:
  using TestRequest::TestRequest;
  // The single column's name holds a newline; its other fields are left unset and print as zero.
  unsigned long NumColumns() override { return 1; }
  unsigned long GetColumnInfo(ColumnInfo* info, int index) override {
    if (index != 0) return 0x21060007;
    info->name = "x\ny";
    return 0;
  }
};

// Every value the framework prints is escaped, so that each event stays one
// line that begins "qjm: ".
TEST(Framework, EveryPrintedValueIsEscaped) {
  // Unescaped, this value would print a second line that looks like its own "qjm: " event.
  char affinity[] = "VQXP\nqjm: x";
  char product[] = "Q\r";
  char version[9] = {0};
  testing::internal::CaptureStdout();
  JQA_SetAffinity(affinity);
  JQA_SetVersionUsingProduct(product, version, sizeof version);
  JQA_SetNodeType(product);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "qjm: affinity=(VQXP\\nqjm: x)\n"
            "qjm: version product=(Q\\r) rc=0\n"
            "qjm: nodetype=(Q\\r)\n");

  static ManagerOf<LineEndColumnRequest> manager("QX", "LINEENDS");
  ASSERT_EQ(TableManager::RegisterWithManager(&manager), 0u);
  // Ids with control bytes are printed escaped in every message. "NO\\nTABLE" decodes to a real
  // newline that is escaped again on output, and the bad escape "T\\q" is printed with its
  // backslash doubled.
  EXPECT_EQ(RunScript("request a\x0bz LINEENDS EXCEPTION\n"
                      "columns a\x0bz\n"
                      "sample x\ry\n"
                      "bogus\x01\n"
                      "request c NO\\nTABLE 1\n"
                      "request c T\\q 1\n"
                      "request a\x0bz LINEENDS 1\n"),
            "qjm: columns a\\x0bz count=1\n"
            "qjm: column -1 rc=0x21060007 name= offset=0 length=0 type=0\n"
            "qjm: column 0 rc=0x0 name=x\\ny offset=0 length=0 type=0\n"
            "qjm: column 1 rc=0x21060007 name= offset=0 length=0 type=0\n"
            "qjm: error line 3: no request x\\ry\n"
            "qjm: error line 4: unknown command bogus\\x01\n"
            "qjm: error line 5: no manager for table NO\\nTABLE\n"
            "qjm: error line 6: bad escape in table T\\\\q\n"
            "qjm: error line 7: request a\\x0bz exists already\n");

  TempDir dir;
  const std::string absent = dir / "no\nscript";
  setenv("QJM_SCRIPT", absent.c_str(), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(qjmmain(0, nullptr), 1);
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("QJM_SCRIPT");
  EXPECT_EQ(out, "qjm: error line 0: cannot open " + dir.path() +
                     "/no\\nscript: " + strerror(ENOENT) + "\n");
}

// Situation "a=ab" matches rows whose column a is "ab" padded with zeros, so rows 0 and 2 are
// inserted and row 1 ("xy") is not. Dispatch prints each row without its trailing zero bytes, so
// row 0 prints as "ab".
TEST(Request, RowsSituationAndDispatch) {
  static TestManager manager("QX", "ROWS");
  RequestDetail detail{1, 60, "a=ab"};
  ContextInfo context{"r"};
  TestRequest request(&detail, &context, &manager);
  char rows[3][8] = {{'a', 'b'}, {'x', 'y', 0, 0, 'b', '\t'}, {'a', 'b', 0, 0, 'z'}};
  int inserted = 0;
  for (auto& row : rows) {
    if (request.CheckForException(row)) {
      EXPECT_EQ(request.InsertRow(row), 0u);
      ++inserted;
    }
  }
  EXPECT_EQ(inserted, 2);
  EXPECT_EQ(request._data.count, 2);
  EXPECT_GE(request._data.allocated, 2);

  // The hook's result becomes Dispatch's return value; it is cleared afterwards so later
  // dispatches are unaffected.
  QJM_SetDispatchHook([](vexra*) -> unsigned long { return 5; });
  testing::internal::CaptureStdout();
  EXPECT_EQ(request.Dispatch(), 5u);
  std::string out = testing::internal::GetCapturedStdout();
  QJM_SetDispatchHook(nullptr);
  EXPECT_EQ(out,
            "qjm: dispatch table=(ROWS) rows=2\n"
            "qjm: row 0 ab\n"
            "qjm: row 1 ab\\x00\\x00z\n");

  // Under "b!=z", row 0's zero-filled b differs from "z" and matches, while row 2's b is "z" and
  // does not. A situation with no operator, as in "SIT_NAME", matches every row.
  RequestDetail negated{1, 60, "b!=z"};
  TestRequest other(&negated, &context, &manager);
  EXPECT_EQ(other.CheckForException(rows[0]), 1u);
  EXPECT_EQ(other.CheckForException(rows[2]), 0u);
  RequestDetail plain{1, 60, "SIT_NAME"};
  TestRequest unconditional(&plain, &context, &manager);
  EXPECT_EQ(unconditional.CheckForException(rows[2]), 1u);
}

// While the request lives, its handle resolves to it, and the successful UseHandle is matched by
// HND1_Drop. An unknown handle gives null, and so does the handle once the request is destroyed.
TEST(Request, HandlesAreHeldWhileTheRequestLives) {
  static TestManager manager("QX", "HANDLES");
  RequestDetail detail{2, 60, ""};
  ContextInfo context{"r"};
  unsigned long handle;
  {
    TestRequest request(&detail, &context, &manager);
    handle = request.handle;
    EXPECT_EQ(vexra::UseHandle(handle), &request);
    HND1_Drop(handle);
    EXPECT_EQ(vexra::UseHandle(handle + 1000000), nullptr);
  }
  EXPECT_EQ(vexra::UseHandle(handle), nullptr);
  HND1_Drop(handle);  // harmless
}

// With QJM_HVNNAME unset the name is the empty string; otherwise it is the variable's value as
// set.
TEST(Framework, HvnNameComesFromTheSetting) {
  unsetenv("QJM_HVNNAME");
  EXPECT_STREQ(JQA_GetCurrentHVN(), "");
  setenv("QJM_HVNNAME", "HUB_ONE", 1);
  EXPECT_STREQ(JQA_GetCurrentHVN(), "HUB_ONE");
  unsetenv("QJM_HVNNAME");
}

}  // namespace
