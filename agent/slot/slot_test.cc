// Tests of the table slots against the framework layer, run for the first
// and the last slot, and of tableInit, whose every entry is its own slot.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"
#include "test_trace.h"
#include "table_init.h"
#include "vqx_table001.h"
#include "vqx_table064.h"

namespace {

using namespace vqxtest;

// The names of one slot, and a slot other than it.
#define VQX_SLOT_TRAITS(NNN, INDEX, OTHER)                            \
  struct Slot##NNN {                                                  \
    using Manager = vqx_table##NNN##_manager;                         \
    using Base = vqx_table##NNN##_base;                               \
    using Agent = vqx_table##NNN##_agent;                             \
    using Row = vqx_table##NNN##_data_t;                              \
    using OtherManager = vqx_table##OTHER##_manager;                  \
    static Manager*& manager() { return vqx_table##NNN##_static_manager; } \
    static unsigned long init(char* a, char* b, char* c, char* d, char* e, \
                              char* f, char* g, int n) {              \
      return vqx_table##NNN##_init(a, b, c, d, e, f, g, n);           \
    }                                                                 \
    static constexpr vqx_table_init_t initFunction = vqx_table##NNN##_init; \
    static constexpr int index = INDEX;                               \
    static constexpr const char* number = #NNN;                       \
  };
// Slot 001 is tableInit entry 0 and slot 064 entry 63; each names the other as OtherManager, so a
// test can put a request of a foreign class into its list.
VQX_SLOT_TRAITS(001, 0, 064)
VQX_SLOT_TRAITS(064, 63, 001)
#undef VQX_SLOT_TRAITS

// Dispatch statuses by request, for the framework's dispatch hook.
std::map<vexra*, unsigned long> g_dispatchStatus;
// Requests in the order the hook saw them; DispatchHook answers each with its status from
// g_dispatchStatus, or 0 when none was set.
std::vector<vexra*> g_dispatched;

unsigned long DispatchHook(vexra* request) {
  g_dispatched.push_back(request);
  auto found = g_dispatchStatus.find(request);
  return found == g_dispatchStatus.end() ? 0 : found->second;
}

// A row record with both fields copied in (at most their sizes).
template <typename Row>
Row MakeRow(const std::string& originnode, const std::string& ua1) {
  Row row;
  // Zeroing first leaves every byte past a short string at zero, which DispatchedRow trims and the
  // dump reads as the field's end.
  memset(&row, 0, sizeof row);
  // std::min lets a 32-character name fill originnode with no terminator, as the full-width cases
  // need.
  memcpy(row.originnode, originnode.data(),
         std::min(originnode.size(), sizeof row.originnode));
  memcpy(row.ua1, ua1.data(), std::min(ua1.size(), sizeof row.ua1));
  return row;
}

// The framework's line for a dispatched row: its bytes escaped, trailing
// zero bytes dropped.
template <typename Row>
std::string DispatchedRow(int i, const Row& row) {
  // Rows are 48 bytes, originnode at 0 and ua1 at 32, so a row "a"/"x" keeps 33 bytes: 'a', 31
  // zeros, then 'x'.
  const char* bytes = reinterpret_cast<const char*>(&row);
  size_t length = sizeof row;
  while (length > 0 && bytes[length - 1] == '\0') --length;
  return "qjm: row " + std::to_string(i) + " " + QJM_Escape(bytes, length) + "\n";
}

// Runs each test once per slot in Slots; SetUp and TearDown keep the slot's static manager, the
// dispatch hook, the demand variable and every created request and manager from leaking into other
// tests.
template <typename Slot>
class SlotTest : public ::testing::Test {
 protected:
  using Manager = typename Slot::Manager;
  using Agent = typename Slot::Agent;
  using Row = typename Slot::Row;

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    tracePath_ = dir_.path() + "/trace.log";
    // ALL traces every level of QJM130, so flow events, detail lines and error lines all reach the
    // file.
    trace_.emplace(tracePath_, "(UNIT:QJM130 ALL)");
    unsetenv("VQX_ALLOWDEMANDTYPE");
    // Register replaces the slot's static manager, so the value found here is put back in
    // TearDown.
    savedManager_ = Slot::manager();
    // Dispatches go through DispatchHook, whose shared tables are emptied for each test.
    QJM_SetDispatchHook(DispatchHook);
    g_dispatchStatus.clear();
    g_dispatched.clear();
  }

  void TearDown() override {
    // Each request leaves its owner's list before it is deleted, so no list holds a freed request
    // when the managers are deleted next.
    for (vexra* request : requests_) {
      request->owner->requests.Remove(request);
      delete request;
    }
    for (TableManager* manager : managers_) delete manager;
    // Restored only after the managers are deleted, since the static pointer may name one of them
    // until then.
    Slot::manager() = savedManager_;
    QJM_SetDispatchHook(nullptr);
    unsetenv("VQX_ALLOWDEMANDTYPE");
    trace_.reset();
  }

  void SetTrace(const char* traceSpec) { trace_->setSpec(traceSpec); }

  // Lines of the trace written since the last call.
  std::vector<TraceLine> TakeTrace() {
    // Reading and then emptying the file makes each call return only what was traced since the
    // previous call; tests call it once before the step they check, to drop earlier lines.
    std::vector<TraceLine> lines = readTrace(tracePath_);
    writeFile(tracePath_, "");
    return lines;
  }

  // Messages of one function of the slot ("agent::TakeSample" and so on).
  std::vector<std::string> Messages(const std::vector<TraceLine>& lines,
                                    const std::string& function) {
    // For slot 001 and "agent::TakeSample" this matches the function
    // "vqx_table001_agent::TakeSample".
    std::string wanted = std::string("vqx_table") + Slot::number + "_" + function;
    std::vector<std::string> messages;
    for (const TraceLine& line : lines)
      if (line.function == wanted) {
        // Every line of the slot's functions must carry the QJM130 unit.
        EXPECT_EQ(line.unit, "QJM130");
        messages.push_back(line.message);
      }
    return messages;
  }

  // Registers a table of its own through the slot's init function.
  Manager* Register(int columnCount = 2) {
    // The per-fixture counter gives each registration a new code, such as T001_1 then T001_2, so
    // the framework sees a table twice only where a test reuses a code on purpose.
    std::string table = std::string("T") + Slot::number + "_" +
                        std::to_string(++tables_);
    tableCodes_.push_back(table);
    // The fixture's own arrays go in, so a later strcpy into them shows what the manager keeps.
    EXPECT_EQ(Slot::init(quorlaHome_, productCode_, &tableCodes_.back()[0],
                         javaClassname_, javaClassPath_, javaHome_, zvjTyk1_,
                         columnCount),
              0UL);
    // Recorded so TearDown deletes it; the return is the static manager that init just set.
    managers_.push_back(Slot::manager());
    return Slot::manager();
  }

  // A request of the manager, active in its list like the framework's.
  Agent* Request(TableManager* manager, int sampleType,
                 const char* situation = "", int interval = 60) {
    RequestDetail detail{sampleType, interval, situation};
    ContextInfo context{"r"};
    // CreateVexra does not put the request into the list itself; appending it, as the framework
    // would, lets the row path find it.
    vexra* request = manager->CreateVexra(&detail, &context);
    requests_.push_back(request);
    manager->requests.Append(request);
    // A null cast means the manager built a request of some other class.
    Agent* agent = dynamic_cast<Agent*>(request);
    EXPECT_NE(agent, nullptr);
    return agent;
  }

  TempDir dir_;
  std::string tracePath_;
  std::optional<ScopedTrace> trace_;
  std::vector<vexra*> requests_;
  std::vector<TableManager*> managers_;
  std::vector<std::string> tableCodes_;
  int tables_ = 0;
  Manager* savedManager_ = nullptr;

  // Fixed-size writable arrays, because init takes char* and tests overwrite them in place.
  char quorlaHome_[64] = "/opt/home";
  char productCode_[8] = "VQX";
  char javaClassname_[64] = "com/orvane/jwv/VQX/TABLE";
  char javaClassPath_[64] = "/nowhere/classes";
  char javaHome_[64] = "/nowhere/java";
  char zvjTyk1_[64] = "ERROR";
};

using Slots = ::testing::Types<Slot001, Slot064>;
TYPED_TEST_SUITE(SlotTest, Slots);

TYPED_TEST(SlotTest, InitIsTheSlotsEntryOfTableInit) {
  // A slot's position in tableInit is its number minus one.
  EXPECT_EQ(tableInit[TypeParam::index], TypeParam::initFunction);
}

// Entry i runs slot i+1's own init: its events carry that slot's number, so
// two entries swapped, one slot listed twice or an entry left empty show.
TEST(TableInitTest, EachEntryIsTheInitOfItsOwnSlotInSlotOrder) {
  ASSERT_EQ(VQX_SLOT_COUNT, 64);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string tracePath = dir.path() + "/trace.log";
  ScopedTrace traced(tracePath, "(UNIT:QJM130 ALL)");
  // The managers stay registered for the life of the process, as in the
  // agent, and keep these pointers; a new run of the test takes new codes.
  static char home[] = "/opt/home", product[] = "VQX",
              className[] = "com/orvane/jwv/VQX/TABLE",
              classPath[] = "/nowhere/classes", javaHome[] = "/nowhere/java",
              tyk1[] = "ERROR";
  // On a second run in the same process the codes become E001_2 to E064_2.
  static int run = 0;
  ++run;
  for (int i = 0; i < VQX_SLOT_COUNT; ++i) {
    ASSERT_NE(tableInit[i], nullptr) << "entry " << i;
    char number[4];
    // "%03d" gives "001" to "064", matching the slot names in the traced function names.
    snprintf(number, sizeof number, "%03d", i + 1);
    SCOPED_TRACE(std::string("entry ") + std::to_string(i) + ", slot " + number);
    std::string code = std::string("E") + number + "_" + std::to_string(run);
    writeFile(tracePath, "");
    // The framework prints its registration line to standard output, which is captured around each
    // call.
    testing::internal::CaptureStdout();
    unsigned long rc = tableInit[i](home, product, &code[0], className,
                                    classPath, javaHome, tyk1, 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0UL);
    EXPECT_EQ(out, "qjm: registered appl=(VQX) table=(" + code + ") rc=0\n");
    std::vector<std::string> events;
    for (const TraceLine& line : readTrace(tracePath))
      events.push_back(line.unit + " " + line.function + " " + line.message);
    const std::string init = std::string("QJM130 vqx_table") + number + "_init";
    // Only the flow events of that slot's own init may appear; the init of any other slot would
    // trace a different function name.
    EXPECT_EQ(events, (std::vector<std::string>{init + " Entry", init + " Exit"}));
  }
}

TYPED_TEST(SlotTest, InitRegistersAndStoresSettingsAlsoWhenRefused) {
  testing::internal::CaptureStdout();
  // Seven columns differ from the default of two, so the stored count is seen to come from the
  // argument.
  auto* first = this->Register(7);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(out, "qjm: registered appl=(VQX) table=(" + this->tableCodes_.back() +
                     ") rc=0\n");
  EXPECT_STREQ(first->appl, "VQX");
  EXPECT_EQ(first->getQuorlaHome(), this->quorlaHome_);
  EXPECT_EQ(first->getColumnCount(), 7);

  // The same application and table again: the framework refuses it, its
  // status is passed on, and the new manager is the slot's, settings and all.
  char home2[] = "/other/home", product2[] = "VQX", class2[] = "c/l/s",
       path2[] = "/cp", java2[] = "/jh", tyk2[] = "";
  testing::internal::CaptureStdout();
  // A new home, class, paths, an empty tyk1 string and three columns tell every stored setting
  // apart from the first registration.
  unsigned long rc = TypeParam::init(home2, product2, &this->tableCodes_.back()[0],
                                     class2, path2, java2, tyk2, 3);
  out = testing::internal::GetCapturedStdout();
  // The refused registration still leaves its new manager as the slot's; it joins managers_ so
  // TearDown deletes it.
  auto* second = TypeParam::manager();
  ASSERT_NE(second, nullptr);
  this->managers_.push_back(second);
  EXPECT_EQ(rc, QJM_ALREADY_REGISTERED);
  EXPECT_NE(out.find("rc=" + std::to_string(QJM_ALREADY_REGISTERED)),
            std::string::npos);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->getJavaClassname(), class2);
  EXPECT_EQ(second->getProductCode(), product2);
  EXPECT_EQ(second->getQuorlaHome(), home2);
  EXPECT_EQ(second->getJavaClassPath(), path2);
  EXPECT_EQ(second->getJavaHome(), java2);
  EXPECT_EQ(second->getZvjTyk1(), tyk2);
  EXPECT_EQ(second->getColumnCount(), 3);

  // Only the flow events, none of them unpaired.
  std::vector<std::string> messages =
      this->Messages(this->TakeTrace(), "init");
  // Two inits, each with exactly one Entry and one Exit and nothing between.
  EXPECT_EQ(messages, (std::vector<std::string>{"Entry", "Exit", "Entry", "Exit"}));
}

TYPED_TEST(SlotTest, CreateVexraSharesTheManagersSettings) {
  auto* manager = this->Register();
  auto* request = this->Request(manager, 1, "", 42);
  EXPECT_EQ(request->owner, manager);
  // 48 bytes is originnode's 32 plus ua1's 16, as ColumnTable's offsets show; nothing is held yet.
  EXPECT_EQ(request->_data.rowSize, 48);
  EXPECT_EQ(request->_data.allocSize, 1);
  EXPECT_EQ(request->_data.count, 0);

  // Pointers are shared, not strings: a change after creation shows.
  strcpy(this->quorlaHome_, "/changed/home");
  strcpy(this->zvjTyk1_, "ALL");
  this->TakeTrace();
  request->TakeSample();
  std::vector<std::string> messages =
      this->Messages(this->TakeTrace(), "agent::TakeSample");
  // The first three messages are Entry, the situation name and the sample type line; the six
  // settings follow, as SampleTypesAndTheDemandGate lists in full.
  ASSERT_GE(messages.size(), 9u);
  std::vector<std::string> settings(messages.begin() + 3, messages.begin() + 9);
  EXPECT_EQ(settings, (std::vector<std::string>{
                          "quorlaHome is (/changed/home)", "prodCode=(VQX)",
                          "javaClass=(com/orvane/jwv/VQX/TABLE)",
                          "javaClassPath is (/nowhere/classes)",
                          "javaHome is (/nowhere/java)", "zvjTyk1 is (ALL)"}));
}

TYPED_TEST(SlotTest, ColumnTable) {
  auto* manager = this->Register();
  auto* request = this->Request(manager, 2);
  struct Case {
    int columnCount;
    int index;
    unsigned long rc;
    const char* name;  // null: the record stays as it was
    unsigned short offset, length, type;
  };
  // Only indices 0 and 1 have fields; an index inside a larger count returns 0 but fills nothing,
  // while a negative index, one equal to the count, or any index under a zero count fails.
  const Case cases[] = {
      {2, -1, VQX_SLOT_BAD_COLUMN, nullptr, 0, 0, 0},
      {2, 0, 0, "originnode", 0, 32, 9},
      {2, 1, 0, "ua1", 32, 16, 9},
      {2, 2, VQX_SLOT_BAD_COLUMN, nullptr, 0, 0, 0},
      {10, 5, 0, nullptr, 0, 0, 0},
      {10, 9, 0, nullptr, 0, 0, 0},
      {10, 10, VQX_SLOT_BAD_COLUMN, nullptr, 0, 0, 0},
      {1, 0, 0, "originnode", 0, 32, 9},
      {1, 1, VQX_SLOT_BAD_COLUMN, nullptr, 0, 0, 0},
      {0, 0, VQX_SLOT_BAD_COLUMN, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("columns " + std::to_string(c.columnCount) + " index " +
                 std::to_string(c.index));
    // NumColumns follows the manager's count at each call, so a change made after the request
    // exists shows at once.
    manager->setColumnCount(c.columnCount);
    EXPECT_EQ(request->NumColumns(), static_cast<unsigned long>(c.columnCount));
    // The sevens and "untouched" reveal whether a call wrote into the record.
    ColumnInfo info{"untouched", 7, 7, 7};
    EXPECT_EQ(request->GetColumnInfo(&info, c.index), c.rc);
    if (c.name == nullptr) {
      EXPECT_STREQ(info.name, "untouched");
      EXPECT_EQ(info.offset, 7);
      EXPECT_EQ(info.length, 7);
      EXPECT_EQ(info.type, 7);
    } else {
      EXPECT_STREQ(info.name, c.name);
      EXPECT_EQ(info.offset, c.offset);
      EXPECT_EQ(info.length, c.length);
      EXPECT_EQ(info.type, c.type);
    }
  }
}

TYPED_TEST(SlotTest, ColumnIsExceptionByColumnName) {
  auto* manager = this->Register();
  auto* request = this->Request(manager, 1);
  using Row = typename TypeParam::Row;
  // A 32-character name fills originnode exactly.
  const std::string full32(32, 'n');
  Row shortRow = MakeRow<Row>("nodeA", "u1");
  // No terminator in either field: each comparison stops at its width.
  Row fullRow = MakeRow<Row>(full32, std::string(16, 'u'));
  struct Case {
    Row* row;
    const char* column;
    _IntfOper op;
    const char* value;
    bool holds;
  };
  // Column names match only in uppercase and exactly, with no trimming; an empty name does not
  // hold even for QJM_NE.
  const Case cases[] = {
      {&shortRow, "ORIGINNODE", QJM_EQ, "nodeA", true},
      {&shortRow, "ORIGINNODE", QJM_NE, "nodeA", false},
      {&shortRow, "ORIGINNODE", QJM_EQ, "u1", false},
      {&shortRow, "UA1", QJM_EQ, "u1", true},
      {&shortRow, "UA1", QJM_EQ, "nodeA", false},
      {&fullRow, "ORIGINNODE", QJM_EQ, full32.c_str(), true},
      {&fullRow, "UA1", QJM_EQ, "uuuuuuuuuuuuuuuu", true},
      {&shortRow, "originnode", QJM_EQ, "nodeA", false},
      {&shortRow, "ua1", QJM_EQ, "u1", false},
      {&shortRow, "ORIGINNODE ", QJM_EQ, "nodeA", false},
      {&shortRow, "", QJM_NE, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.value);
    // Copies give the call the non-const char* it takes, leaving the case's strings as they are.
    std::string column = c.column, value = c.value;
    unsigned long rc = request->ColumnIsException(
        reinterpret_cast<char*>(c.row), &column[0], c.op, &value[0]);
    // Only zero versus nonzero is checked.
    EXPECT_EQ(rc != 0, c.holds);
  }
}

TYPED_TEST(SlotTest, EventArrivedWithoutManagerReturnsZero) {
  // With no static manager, EventArrived returns before reading rows, so the null pointer and the
  // count of 5 go unread.
  TypeParam::manager() = nullptr;
  // The rows are never looked at.
  EXPECT_EQ(TypeParam::Manager::EventArrived(nullptr, 5), 0UL);
  // Even then the call traces its paired flow events.
  EXPECT_EQ(this->Messages(this->TakeTrace(), "manager::EventArrived"),
            (std::vector<std::string>{"Entry", "Exit"}));
}

TYPED_TEST(SlotTest, RowPathKeepsLastNonzeroDispatchStatus) {
  using Row = typename TypeParam::Row;
  struct Case {
    std::vector<unsigned long> statuses;
    unsigned long result;
  };
  const Case cases[] = {
      {{5, 0, 7}, 7}, {{5, 0, 0}, 5}, {{0, 0, 0}, 0}, {{7, 9, 0}, 9}, {{}, 0}};
  Row rows[3] = {MakeRow<Row>("a", "x"), MakeRow<Row>("b", "y"),
                 MakeRow<Row>("a", "z")};
  for (const Case& c : cases) {
    SCOPED_TRACE("requests " + std::to_string(c.statuses.size()));
    // A fresh manager per case, because Register makes it the slot's static manager, the one the
    // static EventArrived feeds.
    auto* manager = this->Register();
    std::vector<vexra*> active;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      // The first request keeps only the rows of its situation.
      auto* request = this->Request(manager, 1, i == 0 ? "ORIGINNODE=a" : "");
      g_dispatchStatus[request] = c.statuses[i];
      active.push_back(request);
    }
    g_dispatched.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(TypeParam::Manager::EventArrived(rows, 3), c.result);
    std::string out = testing::internal::GetCapturedStdout();
    // Each active request is dispatched once, in list order.
    EXPECT_EQ(g_dispatched, active);
    // Dispatch leaves no rows held in any request.
    for (vexra* request : active) EXPECT_EQ(request->_data.count, 0);
    if (!active.empty()) {
      // The first request got rows 0 and 2, the others all three.
      std::string expected = "qjm: dispatch table=(" +
                             std::string(manager->table) + ") rows=2\n" +
                             DispatchedRow(0, rows[0]) + DispatchedRow(1, rows[2]);
      for (size_t i = 1; i < active.size(); ++i) {
        expected += "qjm: dispatch table=(" + std::string(manager->table) +
                    ") rows=3\n";
        for (int r = 0; r < 3; ++r) expected += DispatchedRow(r, rows[r]);
      }
      EXPECT_EQ(out, expected);
    }
    // The manager's lock is free again for another thread.
    int trylock = -1;
    // The trylock runs on another thread, so a mutex still held by this thread, even a recursive
    // one, reports busy.
    std::thread([&] { trylock = pthread_mutex_trylock(&manager->lock.mutex);
                      if (trylock == 0) pthread_mutex_unlock(&manager->lock.mutex);
                    }).join();
    EXPECT_EQ(trylock, 0);
  }
}

TYPED_TEST(SlotTest, RowPathWithNoRowsStillDispatchesEveryRequest) {
  auto* manager = this->Register();
  auto* first = this->Request(manager, 1);
  auto* second = this->Request(manager, 1);
  g_dispatchStatus[second] = 4;
  testing::internal::CaptureStdout();
  // With no rows, both requests are still dispatched, and the second one's status 4 is the result.
  EXPECT_EQ(manager->AddDataToEvent(nullptr, 0), 4UL);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_dispatched, (std::vector<vexra*>{first, second}));
  EXPECT_NE(out.find("rows=0"), std::string::npos);
}

TYPED_TEST(SlotTest, RowPathSkipsRequestsItCannotHoldOrThatAreNotTheSlots) {
  using Row = typename TypeParam::Row;
  auto* manager = this->Register();
  auto* gone = this->Request(manager, 1);
  auto* kept = this->Request(manager, 1);
  // A request of another slot's class in this slot's list.
  char table[] = "FOREIGN";
  // A manager of the other slot builds a request of that slot's agent class; this manager is never
  // registered.
  typename TypeParam::OtherManager other(this->productCode_, table);
  RequestDetail detail{1, 60, ""};
  ContextInfo context{"r"};
  vexra* foreign = other.CreateVexra(&detail, &context);
  manager->requests.Append(foreign);
  Row row = MakeRow<Row>("r", "s");
  // Each skipped request gets one row up front, so a count still at 1 shows it was passed over.
  ASSERT_EQ(foreign->InsertRow(reinterpret_cast<char*>(&row)), 0UL);
  g_dispatchStatus[kept] = 6;

  // A handle the framework no longer knows: the request is left alone.
  const unsigned long realHandle = gone->handle;
  // Handle 0 is one the framework does not know; the real handle is restored before TearDown
  // removes and deletes the request.
  gone->handle = 0;
  ASSERT_EQ(gone->InsertRow(reinterpret_cast<char*>(&row)), 0UL);
  // Only kept is dispatched, and its status 6 is the result.
  EXPECT_EQ(manager->AddDataToEvent(&row, 1), 6UL);
  gone->handle = realHandle;

  EXPECT_EQ(g_dispatched, (std::vector<vexra*>{kept}));
  EXPECT_EQ(gone->_data.count, 1);
  EXPECT_EQ(foreign->_data.count, 1);
  EXPECT_EQ(kept->_data.count, 0);
  // foreign is not in requests_, so it leaves the list and is deleted here, before TearDown runs.
  manager->requests.Remove(foreign);
  delete foreign;
}

TYPED_TEST(SlotTest, AddDataStopsAtTheFirstInsertRowFailure) {
  using Row = typename TypeParam::Row;
  auto* manager = this->Register();
  Row rows[3] = {MakeRow<Row>("a", "1"), MakeRow<Row>("b", "2"),
                 MakeRow<Row>("a", "3")};

  // Rows 0 and 2 pass the situation and are inserted.
  auto* request = this->Request(manager, 1, "ORIGINNODE=a");
  this->TakeTrace();
  EXPECT_EQ(request->AddData(rows, 3), 0UL);
  // Rows sit 48 bytes apart: offset 0 is row 0's originnode 'a', and 48 + 32 is the ua1 of the
  // second inserted row, rows[2]'s '3'.
  ASSERT_EQ(request->_data.count, 2);
  EXPECT_EQ(request->_data.buffer[0], 'a');
  EXPECT_EQ(request->_data.buffer[48 + 32], '3');
  // A row that fails the situation is skipped without a message.
  EXPECT_EQ(this->Messages(this->TakeTrace(), "base::AddData"),
            (std::vector<std::string>{"Entry", "Passing row 0 to InsertRow().",
                                      "Passing row 2 to InsertRow().", "Exit"}));

  // The framework's InsertRow refuses rows without a row size: the first
  // refusal ends the insertion and is the result.
  auto* refusing = this->Request(manager, 1, "");
  // The first InsertRow then returns 1, which AddData returns without trying rows 1 and 2.
  refusing->_data.rowSize = 0;
  EXPECT_EQ(refusing->AddData(rows, 3), 1UL);
  EXPECT_EQ(refusing->_data.count, 0);
  EXPECT_EQ(this->Messages(this->TakeTrace(), "base::AddData"),
            (std::vector<std::string>{"Entry", "Passing row 0 to InsertRow().",
                                      "Exit"}));

  // A count of zero or below inserts nothing, returns 0 and leaves the two held rows in place.
  EXPECT_EQ(request->AddData(rows, 0), 0UL);
  EXPECT_EQ(request->AddData(rows, -1), 0UL);
  EXPECT_EQ(request->_data.count, 2);
}

TYPED_TEST(SlotTest, DumpNeedsStateAndDetailForItsLines) {
  using Row = typename TypeParam::Row;
  auto* manager = this->Register();
  // An interval whose thousandfold does not fit in an int, and a handle
  // above 32 bits.
  auto* request = this->Request(manager, 3, "", 3000000);
  const unsigned long realHandle = request->handle;
  // 0x123456789 is 4886718345 in decimal, the second number in the header; the real handle is put
  // back before TearDown.
  request->handle = 0x123456789UL;

  char address[32];
  snprintf(address, sizeof address, "%p", static_cast<void*>(request));
  const std::string header = std::string("vqx_table") + TypeParam::number +
                             "_base @" + address + " <" +
                             std::to_string(request->requestNumber) +
                             ",4886718345>";
  // The interval 3000000 appears multiplied by 1000 as 3000000000, which an int cannot hold.
  const std::string owner = "\t::appl=VQX,table=" + std::string(manager->table) +
                            ",interval=3000000000,samptype=3";
  const std::string thresholds = "\tthreshold situation=() none";

  struct Case {
    const char* spec;
    std::vector<std::string> lines;
  };
  // Header, owner and data lines need both STATE and DETAIL; STATE alone gives only the threshold
  // line, and DETAIL alone or ERROR give nothing.
  const Case cases[] = {
      {"(UNIT:QJM130 STATE DETAIL)",
       {header, owner, thresholds, "\t_data {",
        "\t\tcount=0, allocated=0, allocSize=1", "}"}},
      {"(UNIT:QJM130 DETAIL)", {}},
      {"(UNIT:QJM130 STATE)", {thresholds}},
      {"(UNIT:QJM130 ERROR)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    this->SetTrace(c.spec);
    this->TakeTrace();
    request->PrintSelf();
    std::vector<std::string> messages;
    for (const TraceLine& line : this->TakeTrace()) messages.push_back(line.message);
    EXPECT_EQ(messages, c.lines);
  }

  // Rows: each field at most its own width, also without a terminator.
  Row full = MakeRow<Row>(std::string(32, 'o'), std::string(16, 'u'));
  Row small = MakeRow<Row>("node", "");
  ASSERT_EQ(request->InsertRow(reinterpret_cast<char*>(&full)), 0UL);
  ASSERT_EQ(request->InsertRow(reinterpret_cast<char*>(&small)), 0UL);
  this->SetTrace("(UNIT:QJM130 STATE DETAIL)");
  this->TakeTrace();
  request->PrintSelf();
  std::vector<std::string> messages;
  for (const TraceLine& line : this->TakeTrace()) messages.push_back(line.message);
  request->handle = realHandle;
  const std::vector<std::string> rowLines = {
      "\t\tcount=2, allocated=2, allocSize=1",
      "\t\t{",
      "\t\toriginnode=\"" + std::string(32, 'o') + "\"",
      "\t\tua1=\"" + std::string(16, 'u') + "\"",
      "\t\t}",
      "\t\t{",
      "\t\toriginnode=\"node\"",
      "\t\tua1=\"\"",
      "\t\t}",
      "}"};
  ASSERT_GE(messages.size(), rowLines.size());
  // Only the tail is compared, starting at the count line of the _data block.
  EXPECT_EQ(std::vector<std::string>(messages.end() - rowLines.size(),
                                     messages.end()),
            rowLines);
}

TYPED_TEST(SlotTest, SampleTypesAndTheDemandGate) {
  auto* manager = this->Register();
  struct Case {
    int type;
    const char* allow;  // VQX_ALLOWDEMANDTYPE, null: unset
    const char* received;  // null: no such line
    bool runs;
  };
  // Type 1 is EXCEPTION and runs with the gate unset or "false"; 3 is DEMAND and runs only when
  // the gate is exactly "true"; 2 (INTERVAL) and 4 (EVENT) do not run; 0 and 5 get no type line.
  const Case cases[] = {
      {1, nullptr, "Received sample type EXCEPTION", true},
      {1, "false", "Received sample type EXCEPTION", true},
      {3, "true", "Received sample type DEMAND", true},
      {3, nullptr, "Received sample type DEMAND", false},
      {3, "TRUE", "Received sample type DEMAND", false},
      {3, "true ", "Received sample type DEMAND", false},
      {3, "", "Received sample type DEMAND", false},
      {2, "true", "Received sample type INTERVAL", false},
      {4, "true", "Received sample type EVENT", false},
      {0, "true", nullptr, false},
      {5, "true", nullptr, false},
  };
  // The run's detail lines show the HVN name taken from QJM_HVNNAME.
  setenv("QJM_HVNNAME", "HVN_A", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + (c.allow ? c.allow : "(unset)"));
    // A new request per case, with situation SIT_1 and a 30-second interval, both of which the
    // detail lines repeat.
    auto* request = this->Request(manager, c.type, "SIT_1", 30);
    if (c.allow)
      setenv("VQX_ALLOWDEMANDTYPE", c.allow, 1);
    else
      unsetenv("VQX_ALLOWDEMANDTYPE");
    this->TakeTrace();
    request->TakeSample();
    std::vector<std::string> expected = {"Entry", "Situation name=(SIT_1)"};
    if (c.received) expected.push_back(c.received);
    if (c.runs) {
      expected.insert(expected.end(),
                      {"quorlaHome is (/opt/home)", "prodCode=(VQX)",
                       "javaClass=(com/orvane/jwv/VQX/TABLE)",
                       "javaClassPath is (/nowhere/classes)",
                       "javaHome is (/nowhere/java)", "zvjTyk1 is (ERROR)",
                       "Collection interval is (30) seconds",
                       "HVN Name is (HVN_A)",
                       "run com/orvane/jwv/VQX/TABLE on javaRuntime",
                       // No Java home there: the bridge cannot create a VM.
                       "Failed to run method on javaRuntime"});
    }
    expected.push_back("Exit");
    EXPECT_EQ(this->Messages(this->TakeTrace(), "agent::TakeSample"), expected);
    // A sample leaves no rows in the request, whether it ran or not.
    EXPECT_EQ(request->_data.count, 0);
  }
  unsetenv("QJM_HVNNAME");
}

TYPED_TEST(SlotTest, DemandSettingIsReadAtEverySample) {
  auto* manager = this->Register();
  auto* request = this->Request(manager, 3);
  // The gate is read at each sample, so the run follows the current value; "yes" does not open it.
  const char* settings[] = {"true", nullptr, "true", "yes"};
  const bool runs[] = {true, false, true, false};
  for (int i = 0; i < 4; ++i) {
    if (settings[i])
      setenv("VQX_ALLOWDEMANDTYPE", settings[i], 1);
    else
      unsetenv("VQX_ALLOWDEMANDTYPE");
    this->TakeTrace();
    request->TakeSample();
    std::vector<std::string> messages =
        this->Messages(this->TakeTrace(), "agent::TakeSample");
    bool ran = false;
    for (const std::string& m : messages)
      ran = ran || m.rfind("run ", 0) == 0;
    EXPECT_EQ(ran, runs[i]) << i;
  }
}

TYPED_TEST(SlotTest, DetailLinesNeedTheDetailFlag) {
  auto* manager = this->Register();
  auto* request = this->Request(manager, 1);
  this->SetTrace("(UNIT:QJM130 ERROR)");
  this->TakeTrace();
  request->TakeSample();
  // Without the detail flag only the error line is left, and no events.
  EXPECT_EQ(this->Messages(this->TakeTrace(), "agent::TakeSample"),
            (std::vector<std::string>{"Failed to run method on javaRuntime"}));
}

TYPED_TEST(SlotTest, RequestHooksRaiseTheirEvents) {
  auto* manager = this->Register();
  this->TakeTrace();
  RequestDetail detail{2, 60, ""};
  ContextInfo context{"r"};
  // The request is never added to the manager's list, so it is deleted directly.
  vexra* request = manager->CreateVexra(&detail, &context);
  delete request;
  std::vector<TraceLine> lines = this->TakeTrace();
  std::vector<std::string> order;
  for (const TraceLine& line : lines)
    if (line.unit == "QJM130") order.push_back(line.function + " " + line.message);
  const std::string n = TypeParam::number;
  // Creation traces the base constructor and then TakeSampleConstructor, deletion traces
  // TakeSampleDestructor, each as an Entry and Exit pair.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "vqx_table" + n + "_base::vqx_table" + n + "_base Entry",
                       "vqx_table" + n + "_base::vqx_table" + n + "_base Exit",
                       "vqx_table" + n + "_agent::TakeSampleConstructor Entry",
                       "vqx_table" + n + "_agent::TakeSampleConstructor Exit",
                       "vqx_table" + n + "_agent::TakeSampleDestructor Entry",
                       "vqx_table" + n + "_agent::TakeSampleDestructor Exit"}));
}

}  // namespace
