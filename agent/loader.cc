// The agent loader and the attribute-file parse.
#include "loader.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "java_runtime.h"
#include "product.h"
#include "qjm.h"
#include "table_init.h"
#include "traced_alloc.h"

TYK1_DEFINE_UNIT(loaderUnit, "VQXAGENT");
TYK1_DEFINE_RECORD(loadAgentsRecord, loaderUnit, "LoadAgents");
TYK1_DEFINE_RECORD(processTableRecord, loaderUnit, "processTable");

// Advanced only after a slot's init succeeds, so a failed table leaves its slot to the next one.
int tableNumber = 0;

// The messages of a path that does not fit name its longest length.
static_assert(VQX_PATH_SIZE == 1024, "the path messages say 1023 characters");

namespace {

// Copies of settings that every slot keeps by pointer for the life of the
// process.
char* quorlaHomeCopy = nullptr;
char* javaClassPathCopy = nullptr;
char* javaHomeCopy = nullptr;
char* zvjTyk1Copy = nullptr;
// Lowered in place by LoadAgents before it enters the trace-log path.
char* vexraHostnameCopy = nullptr;
// Used where ZVJ_TYK1 or VEXRA_HOSTNAME is unset; an array, not a literal, because the callees
// take char*.
char emptyText[] = "";

// Reads the setting `name` into a heap copy of its length + 1 (`*copy` null
// when it is unset). 0, or 1 when the copy cannot be made.
int copySetting(const AgentLevels& trace, const char* name, char** copy) {
  *copy = nullptr;
  const char* value = QSV1_GetEnv(name, nullptr);
  if (!value) return 0;
  // The terminator is counted, so memcpy copies it too.
  size_t size = strlen(value) + 1;
  *copy = tracedAlloc(trace, size);
  // Failure leaves *copy null but returns 1, which tells it apart from an unset setting (0 and
  // null).
  if (!*copy) return 1;
  memcpy(*copy, value, size);
  return 0;
}

// A required setting: its copy, or null after the error message.
char* requiredSetting(const AgentLevels& trace, const char* name) {
  char* copy;
  if (copySetting(trace, name, &copy) != 0) return nullptr;
  if (!copy) {
    TRACE_ERROR(trace, "%s environment variable is not defined.", name);
    return nullptr;
  }
  TRACE_DETAIL(trace, "%s=(%s)", name, copy);
  return copy;
}

// Reads one line into `line` up to its line end, which is dropped. Keeps at
// most VQX_LINE_SIZE - 1 characters; `*cut` tells whether more were
// discarded. False when this read reached the end of the file.
bool readLine(FILE* file, char* line, bool* cut) {
  size_t length = 0;
  *cut = false;
  int c;
  while ((c = getc(file)) != EOF && c != '\n') {
    // One byte stays free for the terminator; extra characters are still read, so the next call
    // starts on the next line.
    if (length < VQX_LINE_SIZE - 1)
      line[length++] = static_cast<char>(c);
    else
      *cut = true;
  }
  line[length] = '\0';
  // A last line without a line end returns false with its text in `line`, and after a final line
  // end the last call yields an empty line; the caller examines both.
  return c != EOF;
}

}  // namespace

int formatZvjFilePath(char* out, size_t size, const char* quorlaHome,
                      const char* host, time_t when) {
  // For example "/opt/quorla", host "hub" and time 255 give
  // "/opt/quorla/logs/hub_zq_tyk1java_ff-01.log": the time is lowercase hex without padding.
  int n = snprintf(out, size, "%s%slogs%s%s%s%llx%s", quorlaHome, "/", "/",
                   host, "_zq_tyk1java_",
                   static_cast<unsigned long long>(when), "-01.log");
  // snprintf returns the length the whole text needs, so n >= size means the text was cut.
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : 1;
}

void parseAttributeFile(FILE* file, const AttrBuffers& buffers,
                        const AgentLevels& trace,
                        const TableHandOver& handOver) {
  char* line = buffers.line;
  bool nameHeld = false;
  bool codeHeld = false;
  int columns = 0;
  int lineNumber = 0;
  bool more = true;
  while (more) {
    bool cut;
    more = readLine(file, line, &cut);
    ++lineNumber;
    if (cut)
      TRACE_ERROR(trace,
                  "Line %d of the attribute file is longer than %d characters; "
                  "the rest of it is ignored",
                  lineNumber, VQX_LINE_SIZE - 1);
    // A read error ends the loop like the end of the file; the partial line is still examined
    // below.
    if (!more && ferror(file))
      TRACE_ERROR(trace, "Error reading the attribute file at line %d",
                  lineNumber);

    if (strncmp(line, "name ", 5) == 0) {
      // Once a name is held, further name lines are skipped until a hand-over releases it.
      if (nameHeld) continue;
      TRACE_DETAIL(trace, "Found name line");
      const char* text = line + 5;
      const char* dot = strchr(text, '.');
      // The name is the text before the first "." ("name orders.x" gives "orders"); a line without
      // one counts as empty.
      size_t length = dot ? static_cast<size_t>(dot - text) : 0;
      if (length == 0) {
        TRACE_DETAIL(trace, "Found empty table name - ignoring");
      } else if (length >= VQX_NAME_SIZE) {
        TRACE_ERROR(trace,
                    "Table name longer than %d characters - ignoring: (%.*s)",
                    VQX_NAME_SIZE - 1, static_cast<int>(length), text);
      } else {
        memcpy(buffers.name, text, length);
        buffers.name[length] = '\0';
        TRACE_DETAIL(trace, "Found tableName=(%s)", buffers.name);
        nameHeld = true;
      }
    } else if (strncmp(line, "colu ", 5) == 0) {
      // Columns are counted only while a name is held.
      if (nameHeld) ++columns;
    } else if (strncmp(line, "tabl ", 5) == 0) {
      if (!nameHeld) continue;
      TRACE_DETAIL(trace, "Found tabl line, tableNumber=(%d)", tableNumber);
      // A code already held means an earlier tabl line completed a table: it is handed over before
      // this line's code replaces the buffer, and the name is released so the next name line is
      // taken.
      if (codeHeld) {
        handOver(buffers.name, buffers.code, columns);
        nameHeld = false;
        codeHeld = false;
        columns = 0;
      }
      // The whole rest of the line, carriage return and blanks included.
      const char* text = line + 5;
      size_t length = strlen(text);
      if (length == 0) {
        TRACE_DETAIL(trace, "Found empty table code - ignoring");
      } else if (length >= VQX_CODE_SIZE) {
        TRACE_ERROR(trace,
                    "Table code longer than %d characters - ignoring: (%s)",
                    VQX_CODE_SIZE - 1, text);
      } else {
        memcpy(buffers.code, text, length + 1);
        TRACE_DETAIL(trace, "Found tableCode=(%s)", buffers.code);
        codeHeld = true;
      }
    }
  }
  // The last table has no later tabl line, so it is handed over here.
  if (nameHeld && codeHeld) handOver(buffers.name, buffers.code, columns);
}

int processTable(char* tableName, char* tableCode, int columnCount,
                 char* quorlaHome, char* productCode, char* lowerProductCode,
                 char* javaClassPath, char* javaHome, char* zvjTyk1) {
  AgentTrace ft(&processTableRecord);
  if (tableCode[0] == '\0') {
    TRACE_DETAIL(ft, "Found empty table code - ignoring");
    return 0;
  }
  // All VQX_SLOT_COUNT slots are taken; tableNumber stays put, so each later table fails the same
  // way.
  if (tableNumber >= VQX_SLOT_COUNT) {
    TRACE_ERROR(ft, "LoadAgents could not init table number: %d", tableNumber);
    TRACE_ERROR(ft, "A maximum of %d tables are allowed per ETL agent.",
                VQX_SLOT_COUNT);
    TRACE_ERROR(ft, "Table indexes 0 thru %d have already been used.",
                VQX_SLOT_COUNT - 1);
    return 1;
  }
  // Kept by the slot for the life of the process.
  size_t size = strlen("com/orvane/jwv/") + strlen(lowerProductCode) + 1 +
                strlen(tableName) + 1;
  char* javaClassname = tracedAlloc(ft, size);
  if (!javaClassname) return 1;
  snprintf(javaClassname, size, "com/orvane/jwv/%s/%s", lowerProductCode,
           tableName);

  TRACE_DETAIL(ft, "call vqx_table_init for table (%d) with column count (%d)",
               tableNumber, columnCount);
  TRACE_DETAIL(ft, "Call table init");
  unsigned long rc = tableInit[tableNumber](quorlaHome, productCode, tableCode,
                                            javaClassname, javaClassPath,
                                            javaHome, zvjTyk1, columnCount);
  if (rc != 0) {
    TRACE_ERROR(ft, "Table init for %s failed", tableName);
    return 1;
  }
  ++tableNumber;
  return 0;
}

unsigned long LoadAgents() {
  AgentTrace ft(&loadAgentsRecord);
  TRACE_DETAIL(ft, "Reading environment variables");

  // Held only until the framework has its own copy.
  HeapText product(requiredSetting(ft, "VQX_PRODUCT"));
  if (!product) return 1;
  // Each required setting stops the load when missing; copies already made stay in their globals.
  if (!(quorlaHomeCopy = requiredSetting(ft, "QUORLA_HOME"))) return 1;
  if (!(javaClassPathCopy = requiredSetting(ft, "VQX_CLASSPATH"))) return 1;
  if (!(javaHomeCopy = requiredSetting(ft, "VQX_JAVA_HOME"))) return 1;

  if (copySetting(ft, "ZVJ_TYK1", &zvjTyk1Copy) != 0) return 1;
  // An unset ZVJ_TYK1 is passed on as empty text, not null.
  char* zvjTyk1 = zvjTyk1Copy ? zvjTyk1Copy : emptyText;

  if (copySetting(ft, "VEXRA_HOSTNAME", &vexraHostnameCopy) != 0) return 1;
  char* vexraHostname = emptyText;
  if (vexraHostnameCopy) {
    // tolower needs a value of unsigned char, hence the cast; the copy is changed in place, so the
    // trace below shows the lowered name.
    for (char* c = vexraHostnameCopy; *c; ++c)
      *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    vexraHostname = vexraHostnameCopy;
    TRACE_DETAIL(ft, "vexraHostname=(%s)", vexraHostname);
  }

  time_t now = time(nullptr);
  TRACE_DETAIL(ft, "Epoch secs dec=(%lld) hex=(%llx)",
               static_cast<long long>(now),
               static_cast<unsigned long long>(now));
  // On success the buffer passes to zvjFilePath and is not freed here.
  char* path = tracedAlloc(ft, VQX_PATH_SIZE);
  if (!path) return 1;
  if (formatZvjFilePath(path, VQX_PATH_SIZE, quorlaHomeCopy, vexraHostname,
                        now) != 0) {
    // Without a path the bridge hands Java no trace-file option.
    TRACE_ERROR(ft,
                "ZVJ file path longer than 1023 characters, not set: "
                "QUORLA_HOME=(%s) vexraHostname=(%s)",
                quorlaHomeCopy, vexraHostname);
    // A path that does not fit is dropped rather than passed on cut short.
    free(path);
    path = nullptr;
  }
  zvjFilePath = path;
  TRACE_DETAIL(ft, "ZVJ_TYK1=(%s)", zvjTyk1);
  TRACE_DETAIL(ft, "ZVJ file path=(%s)", zvjFilePath ? zvjFilePath : "");

  // The two letters after the first: QX for the product code VQX.
  char* shortCode = productCode + 1;
  TRACE_DETAIL(ft, "Call JQA_SetAffinity, JQA_SetProduct and JQA_SetNodeType");
  TRACE_DETAIL(ft, "Product and NodeType=(%s)", shortCode);
  JQA_SetAffinity(product.get());
  char version[9] = {0};
  if (JQA_SetVersionUsingProduct(shortCode, version, sizeof version) != 0)
    TRACE_DETAIL(ft, "Version could not be determined, registration continues");
  JQA_SetNodeType(shortCode);

  TRACE_DETAIL(ft, "Parse the .atr file");
  // The line, name and code buffers are freed by their holders when LoadAgents returns.
  HeapText line(tracedAlloc(ft, VQX_LINE_SIZE));
  if (!line) return 1;
  const char* attrDir = QSV1_GetEnv("ATTRLIB", nullptr);
  if (!attrDir) {
    TRACE_ERROR(ft, "ATTRLIB environment variable is not defined.");
    return 1;
  }
  TRACE_DETAIL(ft, "attrDir=(%s)", attrDir);
  HeapText fileName(tracedAlloc(ft, VQX_PATH_SIZE));
  if (!fileName) return 1;
  // The name is <ATTRLIB>/<lowerProductCode>.atr; with attrDir "/opt/attr" and code "vqx" that is
  // "/opt/attr/vqx.atr".
  int n = snprintf(fileName.get(), VQX_PATH_SIZE, "%s%s%s.atr", attrDir, "/",
                   lowerProductCode);
  if (n < 0 || n >= VQX_PATH_SIZE) {
    TRACE_ERROR(ft,
                "Attribute file name longer than 1023 characters: "
                "attrDir=(%s) lowerProductCode=(%s)",
                attrDir, lowerProductCode);
    return 1;
  }
  TRACE_DETAIL(ft, "attrFilename=(%s)", fileName.get());

  FILE* file = fopen(fileName.get(), "r");
  if (!file) {
    TRACE_ERROR(ft, "Error opening file=(%s)", fileName.get());
    // The whole agent ends here; nothing waits for this loader's result.
    product.reset();
    line.reset();
    fileName.reset();
    fflush(stdout);
    exit(1);
  }

  HeapText code(tracedAlloc(ft, VQX_CODE_SIZE));
  // name is asked for only when code succeeded, so at most one failure is traced.
  HeapText name(code ? tracedAlloc(ft, VQX_NAME_SIZE) : nullptr);
  if (!code || !name) {
    fclose(file);
    return 1;
  }

  AttrBuffers buffers = {line.get(), name.get(), code.get()};
  // The lambda drops processTable's result: a failed table is traced there and the parse goes on
  // to the next one.
  parseAttributeFile(file, buffers, ft, [&](char* n, char* c, int columns) {
    processTable(n, c, columns, quorlaHomeCopy, productCode, lowerProductCode,
                 javaClassPathCopy, javaHomeCopy, zvjTyk1);
  });

  fclose(file);
  TRACE_DETAIL(ft, "LoadAgent done");
  return 0;
}
