/*
 * Builds the option table a VM is created with, in a fixed order: properties from the settings,
 * the optional trace-file property, the key and attribute folders from the environment, the
 * VQX_JAVA_ARGS options, then the two fixed VM options. Every text comes from formatText and
 * belongs to the table once added, so the table's destructor frees whatever a half-built table
 * holds.
 */
#include "jvm_options.h"

#include <stdlib.h>
#include <string.h>

#include "traced_alloc.h"

namespace {

constexpr const char* kFixedVmOptions[] = {"-Xrs", "-Xusealtsigs"};
constexpr int kFixedVmOptionCount = 2;

// Appends the options of VQX_JAVA_ARGS; a token that does not begin with "-"
// is rejected. Options that do not fit the table are dropped with an error
// each. False when an option's copy cannot be allocated: the attempt fails.
bool addUserOptions(OptionTable* table) {
  const AgentLevels& trace = table->trace();
  for (const JavaArgToken& token :
       splitJavaArgs(QSV1_GetEnv("VQX_JAVA_ARGS", nullptr))) {
    const char* text = token.text.c_str();
    // Checked before the room, so a rejected token is reported as invalid even when the table is
    // full.
    if (!token.accepted) {
      TRACE_ERROR(trace, "Ignoring invalid JVM option: (%s)", text);
    } else if (table->userRoom() <= 0) {
      TRACE_ERROR(trace, "Too many JVM options, ignoring: (%s)", text);
    } else if (!table->add(formatText(trace, 0, "%s", text))) {
      return false;
    }
  }
  return true;
}

}  // namespace

OptionTable::OptionTable(const AgentLevels& trace) : trace_(trace) {
  memset(entries_, 0, sizeof entries_);
}

OptionTable::~OptionTable() {
  for (int i = 0; i < count_; ++i) free(entries_[i].optionString);
}

// No bound is checked here: at most ten entries come before the user options, which stop at
// userRoom, and two come after, so count_ stays within 26.
bool OptionTable::add(char* text) {
  if (text == nullptr) return false;
  entries_[count_].optionString = text;
  entries_[count_].extraInfo = nullptr;
  TRACE_ALWAYS(trace_, "JVM option #(%d)=(%s)", count_, text);
  ++count_;
  return true;
}

int OptionTable::userRoom() const {
  // With a trace file ten entries come before the user options, so 26 - 2 - 10 leaves 14 places;
  // without one, 15.
  return kOptionTableSize - kFixedVmOptionCount - count_;
}

bool buildOptions(OptionTable* table, const VmSettings& settings,
                  const char* javaTraceFile) {
  const AgentLevels& trace = table->trace();
  if (!table->add(formatText(trace, 0, "%s=%s", "-Djava.class.path",
                             settings.javaClassPath)) ||
      !table->add(formatText(trace, 0, "%s=%s", "-Dzanthe.lyq.workDir",
                             settings.quorlaHome)) ||
      !table->add(formatText(trace, 0, "%s=%s", "-Dzanthe.lyq.productCode",
                             settings.productCode)) ||
      !table->add(formatText(trace, 0, "%s=%s", "-Dxzj.trace.params",
                             settings.zvjTyk1)) ||
      !table->add(formatText(trace, 0, "%s", "-Dxzj.trace.mode=LOCAL")))
    return false;

  if (javaTraceFile != nullptr) {
    TRACE_DETAIL(trace, "Java Log File Name=(%s)", javaTraceFile);
    if (!table->add(formatText(trace, 0, "-Dxzj.trace.file=%s", javaTraceFile)))
      return false;
  }

  const char intervalName[] = "-Dzanthe.lyq.interval";
  // The floor is the name's 22 characters plus 11, the length of "-2147483648"; formatText still
  // grows the buffer to the whole text.
  if (!table->add(formatText(trace, sizeof "-Dzanthe.lyq.interval=" - 1 + 11,
                             "%s=%d", intervalName, settings.interval)) ||
      !table->add(formatText(trace, 0, "%s=%s", "-Dzanthe.lyq.hvnName",
                             settings.hvnName)))
    return false;

  const char* keyDir = QSV1_GetEnv("KEYFILE_DIR", nullptr);
  if (!table->add(formatText(trace, 0, "%s=file://%s",
                             "-Dxzj.crypto.keyfilesURL",
                             keyDir != nullptr ? keyDir : "")))
    return false;

  const char* attrDir = QSV1_GetEnv("ATTRLIB", nullptr);
  if (attrDir == nullptr) {
    TRACE_ERROR(trace, "ATTRLIB environment variable is not defined.");
    return false;
  }
  TRACE_DETAIL(trace, "attrDir=(%s)", attrDir);
  if (!table->add(
          formatText(trace, VQX_PATH_SIZE, "%s=%s", "-Dzanthe.lyq.attrDir",
                     attrDir)))
    return false;

  if (!addUserOptions(table)) return false;

  for (const char* option : kFixedVmOptions)
    if (!table->add(formatText(trace, 0, "%s", option))) return false;
  return true;
}

std::vector<JavaArgToken> splitJavaArgs(const char* value) {
  std::vector<JavaArgToken> tokens;
  if (value == nullptr) return tokens;
  const std::string text = value;
  size_t start = text.find_first_not_of(' ');
  while (start != std::string::npos) {
    // The token ends at the first blank, after its first character, that
    // is followed by "-".
    size_t end = text.find(" -", start);
    // next points at the "-" after the blank, so the following token starts there; at the end of
    // the value, npos stops the loop.
    size_t next = end == std::string::npos ? end : end + 1;
    if (end == std::string::npos) end = text.size();
    while (end > start && text[end - 1] == ' ') --end;
    // start always sits on a non-blank character, so no token is empty, and any first character
    // other than "-" makes the token rejected, a tab included.
    tokens.push_back({text.substr(start, end - start), text[start] == '-'});
    start = next;
  }
  return tokens;
}
