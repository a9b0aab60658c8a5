// Fuzzes the ZVJENV update on text, "-c" settings and "-m" modules made from
// the input: the text up to the first zero byte, then one "-c" argument a
// line up to the second, then the modules (one command-line word: up to the
// next zero byte or line feed). The settings pass through addVar and the
// VZQ_RUN lines through update_vzq_run, as in the update step.
//
// Properties:
// - every line that is neither the first line of a given key nor a VZQ_RUN
//   line offered modules comes out unchanged, in order; the first line of a
//   given key keeps its bytes when its value is the one given, else becomes
//   KEY=value and a line feed;
// - a text that is not marked modified comes out byte for byte;
// - a key absent from the text comes out exactly once, as KEY=value, after
//   every line of the text;
// - a changed VZQ_RUN line is "VZQ_RUN=", its old value text and the added
//   modules: each module name then stands in it as often as it stood in the
//   old line or in the modules, whichever is more (none is added twice);
// - a second update with the same inputs changes nothing, unless a module
//   piece is blank or ends in white space (the update's own rules append
//   those again on every run); when the text's last line lacked a line feed
//   and settings were added after it, a third update changes nothing.
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "install_util.h"
#include "installer.h"
#include "zvj.h"
#include "zvjenv_text.h"
#include "full_trace.h"

namespace {

bool isWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimBlanks(const std::string& s) {
  std::string::size_type b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The pieces between ";" (runs of ";" are one separator), trimmed of blanks.
std::vector<std::string> pieces(const std::string& list) {
  std::vector<std::string> out;
  std::string::size_type pos = 0;
  while (pos <= list.size()) {
    std::string::size_type end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) out.push_back(trimBlanks(list.substr(pos, end - pos)));
    pos = end + 1;
  }
  return out;
}

// How often each non-empty entry stands in a module list.
std::map<std::string, int> entryCounts(const std::string& list) {
  std::map<std::string, int> counts;
  for (const std::string& p : pieces(list))
    if (!p.empty()) ++counts[p];
  return counts;
}

// The text's lines, each with its line feed; the last may lack one.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type pos = 0;
  while (pos < text.size()) {
    std::string::size_type nl = text.find('\n', pos);
    std::string::size_type end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// The upper-cased key of a setting line; false for any other line.
bool settingKey(const std::string& line, std::string& key) {
  std::string value;
  if (InstallUtil::get_key_val(line.c_str(), key, value) != 0) return false;
  key = zvjenv_upper(key);
  return true;
}

// The value of a setting line as the update compares it: trimmed of blanks,
// without its final line feed.
std::string oldValue(const std::string& line) {
  std::string key, value;
  InstallUtil::get_key_val(line.c_str(), key, value);
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// The old value text of a VZQ_RUN line: after its first "=", the line's
// trailing white space removed.
std::string runValue(const std::string& line) {
  std::string copy = line;
  while (!copy.empty() && isWhite(copy.back())) copy.pop_back();
  return copy.substr(copy.find('=') + 1);
}

// A VZQ_RUN line offered modules, as it came out. Changed: "VZQ_RUN=", the
// old value text, the added modules and one line feed, with each module name
// as often as in the old line or the modules, whichever is more. Unchanged:
// the old line already held every module name as often as the modules do, or
// the changed line is byte for byte the old one.
// True when the VZQ_RUN line already lists every module as often as
// `modules` does, so that it stays as it is.
bool holdsModules(const std::string& line, const std::string& modules) {
  std::map<std::string, int> before = entryCounts(runValue(line));
  for (const auto& kv : entryCounts(modules))
    if (before[kv.first] < kv.second) return false;
  return true;
}

void checkRunLine(const std::string& in, const std::string& out,
                  const std::string& modules) {
  // A changed line may also read byte for byte as the old one:
  // "VZQ_RUN=;\r\n" offered the module "\r".
  if (out == in && holdsModules(in, modules)) return;
  std::string old = runValue(in);
  std::map<std::string, int> before = entryCounts(old);
  std::map<std::string, int> wanted = entryCounts(modules);
  std::string head = "VZQ_RUN=" + old;
  if (out.compare(0, head.size(), head) != 0) abort();
  if (out.back() != '\n' || out.find('\n') != out.size() - 1) abort();
  std::map<std::string, int> expected = before;
  for (const auto& kv : wanted)
    if (kv.second > expected[kv.first]) expected[kv.first] = kv.second;
  if (entryCounts(out.substr(8, out.size() - 9)) != expected) abort();
}

// Walks the input lines against the output and checks the properties of the
// lines and of the settings added at the end.
void checkUpdate(const std::string& text,
                 const std::vector<ZvjenvSetting>& settings,
                 const std::string& modules, const ZvjenvUpdate& up) {
  const std::string& out = up.text;
  if (!up.modified && out != text) abort();

  std::map<std::string, std::string> given;
  for (const ZvjenvSetting& s : settings) given[s.key] = s.value;
  std::map<std::string, bool> met;
  std::vector<std::string> lines = splitLines(text);
  std::set<std::string> keys;
  for (const std::string& line : lines) {
    std::string key;
    if (settingKey(line, key)) keys.insert(key);
  }
  std::string added;
  for (const ZvjenvSetting& s : settings)
    if (keys.count(s.key) == 0) added += s.key + "=" + s.value + "\n";

  std::string::size_type at = 0;
  for (const std::string& line : lines) {
    std::string key;
    bool isSetting = settingKey(line, key);
    if (isSetting && key == "VZQ_RUN" && !modules.empty()) {
      std::string::size_type nl = out.find('\n', at);
      std::string::size_type end =
          nl == std::string::npos ? out.size() : nl + 1;
      std::string got = out.substr(at, end - at);
      // A last line without a line feed, followed by the one written before
      // the added settings (a changed line reading "VZQ_RUN=;\r\n" from
      // "VZQ_RUN=;\r" offered "\r" gives the same bytes and stays whole).
      if (line.back() != '\n' && got == line + "\n" && !added.empty() &&
          holdsModules(line, modules))
        got = line;
      checkRunLine(line, got, modules);
      at += got.size();
      continue;
    }
    std::string expect = line;
    if (isSetting && given.count(key) != 0 && !met[key]) {
      met[key] = true;
      if (oldValue(line) != given[key]) expect = key + "=" + given[key] + "\n";
    }
    if (out.compare(at, expect.size(), expect) != 0) abort();
    at += expect.size();
  }

  // What is left: the added settings, each once, on lines of their own.
  bool newLine = !added.empty() && (at == 0 || out[at - 1] != '\n');
  if (out.substr(at) != (newLine ? "\n" : "") + added) abort();
}

// True when every module piece is a name that a later run can find again.
bool modulesStable(const std::string& modules) {
  for (const std::string& p : pieces(modules))
    if (p.empty() || isWhite(p.back())) return false;
  return true;
}

}  // namespace

VQX_FUZZ_INIT_FULL_TRACE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  std::string::size_type z1 = all.find('\0');
  std::string text = all.substr(0, z1);
  std::string options, modules;
  if (z1 != std::string::npos) {
    std::string::size_type z2 = all.find('\0', z1 + 1);
    options = all.substr(z1 + 1, z2 == std::string::npos ? z2 : z2 - z1 - 1);
    if (z2 != std::string::npos) {
      modules = all.substr(z2 + 1);
      modules = modules.substr(0, std::min(modules.find('\0'),
                                           modules.find('\n')));
    }
  }

  Installer610 inst;
  inst.module_name = modules;
  for (const std::string& line : splitLines(options)) {
    std::string arg = line;
    if (!arg.empty() && arg.back() == '\n') arg.pop_back();
    inst.addVar(arg.c_str());
  }
  std::vector<ZvjenvSetting> settings;
  for (const auto& kv : inst.vars) {
    if (kv.first == "VZQ_RUN" || kv.first != zvjenv_upper(kv.first)) abort();
    settings.push_back({kv.first, kv.second});
  }
  ZvjenvRunEdit edit = [&inst](const std::string& line, std::string& out) {
    return inst.update_vzq_run(line, out);
  };

  ZvjenvUpdate first = zvjenv_update_text(text, settings, modules, {}, edit);
  checkUpdate(text, settings, modules, first);

  if (modulesStable(modules)) {
    // A last line without a line feed that got one before added settings
    // now has a value ending in the line feed, so blanks before it count:
    // the second run may rewrite that line; from the third on nothing
    // changes.
    bool lineEndAdded = !text.empty() && text.back() != '\n' &&
                        first.found.size() < settings.size();
    ZvjenvUpdate before = first;
    if (lineEndAdded)
      before = zvjenv_update_text(first.text, settings, modules, {}, edit);
    ZvjenvUpdate again =
        zvjenv_update_text(before.text, settings, modules, {}, edit);
    if (again.modified || again.text != before.text) abort();
  }
  return 0;
}
