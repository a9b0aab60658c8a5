// Path symbols: definition, lookup and the expansion of "${NAME}" patterns.
#include <cstring>

#include "installer.h"
#include "zvj_trace.h"

TYK1_DEFINE_UNIT(symUnit, "zj9sym");
TYK1_DEFINE_RECORD(resolveRec, symUnit, "Installer610::resolve");

// Gives -1 for a null or unknown name and leaves value as it was; otherwise copies the stored
// value and gives 0.
int Installer610::find_symbol(const char* name, std::string& value) {
  if (name == nullptr) return -1;
  const std::string* found = symbols.find(name);
  if (found == nullptr) return -1;
  value = *found;
  return 0;
}

int Installer610::add_path_symbol(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return -1;
  std::size_t n = std::strlen(value);
  // Patterns write their own "/" after a path symbol, so "/opt/q/" is stored as "/opt/q"; "/"
  // becomes empty and "a//" keeps one slash.
  if (n > 0 && value[n - 1] == '/') --n;  // exactly one trailing "/" goes
  symbols.insert(name, std::string(value, n));
  return 0;
}

int Installer610::add_symbol(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return -1;
  symbols.insert(name, value);
  return 0;
}

// Appends to out without clearing it; on -1, out keeps whatever was expanded before the failure,
// e.g. "a${NOPE}" leaves "a".
int Installer610::resolve(const std::string& in, std::string& out) {
  InstallLevels t(&resolveRec);
  enum { TEXT, DOLLAR, NAME } state = TEXT;
  std::string name;
  for (char c : in) {
    switch (state) {
      case DOLLAR:
        if (c == '{') {
          state = NAME;
          break;
        }
        // The held "$" is written back, then c is scanned as text, so "$$" goes through DOLLAR
        // twice and comes out as "$$".
        out += '$';
        state = TEXT;
        // A "$" not followed by "{" is ordinary; handle c as plain text.
        [[fallthrough]];
      case TEXT:
        if (c == '$')
          state = DOLLAR;
        else
          out += c;
        break;
      case NAME:
        if (c != '}') {
          name += c;
          break;
        }
        {
          // Values are inserted as they stand, never scanned again.
          const std::string* value = name.empty() ? nullptr : symbols.find(name);
          if (value == nullptr) {
            TRACE_ERROR(t, "Error: Symbol <%s> not found", name.c_str());
            return -1;
          }
          out += *value;
          name.clear();
          state = TEXT;
        }
        break;
    }
  }
  // A trailing "$" is flushed as text; an unclosed "${NAME" gives -1 without any trace and drops
  // the partial name.
  if (state == DOLLAR) out += '$';
  return state == NAME ? -1 : 0;
}
