// The server's environment file ZVJENV: the "-c" settings, the update step
// with its backup, and the VZQ_RUN module list.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install_util.h"
#include "installer.h"
#include "step_paths.h"
#include "temp_file.h"
#include "zvj_trace.h"
#include "zvjenv_text.h"

TYK1_DEFINE_UNIT(zj9zvjenv_unit, "zj9zvjenv");
TYK1_DEFINE_RECORD(backup_rec, zj9zvjenv_unit, "Installer610::make_backup");
TYK1_DEFINE_RECORD(addvar_rec, zj9zvjenv_unit, "Installer610::addVar");
TYK1_DEFINE_RECORD(update_rec, zj9zvjenv_unit, "Installer610::update_zvjenv");
TYK1_DEFINE_RECORD(vzqrun_rec, zj9zvjenv_unit,
                   "Installer610::update_vzq_run");

namespace {

// Seconds from 1901-01-01 00:00:00 UTC to 1970-01-01 00:00:00 UTC.
const uint64_t kSecondsBefore1970 = 2177452800u;

bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trim_blanks(const std::string& text) {
  std::size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

// The pieces of text between ";" (a run of ";" is one separator, one at
// either end gives no piece), each trimmed of blanks; a piece of blanks alone
// gives an empty entry.
std::vector<std::string> split_modules(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find_first_not_of(';', pos);
    if (start == std::string::npos) break;
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(trim_blanks(text.substr(start, end - start)));
    pos = end;
  }
  return pieces;
}

// dir, then "/" unless dir ends with one, then name.
std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

enum FileRead { FILE_READ = 0, FILE_NOT_OPENED, FILE_READ_ERROR };

// Reads the whole file and gives its permission bits.
FileRead read_whole_file(const std::string& path, std::string& text,
                         mode_t& mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FILE_NOT_OPENED;
  FileRead rc = FILE_READ;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return FILE_READ_ERROR;
  }
  mode = st.st_mode & 0777;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      rc = FILE_READ_ERROR;
      break;
    }
  }
  ::close(fd);
  return rc;
}

// A note that writes each message at the detail level of the step.
ZvjenvNote detail_note(const InstallLevels& t) {
  return [&t](const std::string& message) {
    TRACE_DETAIL(t, "%s", message.c_str());
  };
}

}  // namespace

std::string zvjenv_upper(const std::string& text) {
  std::string up = text;
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return up;
}

uint32_t zvjenv_backup_stamp(std::time_t unixSeconds) {
  return static_cast<uint32_t>(static_cast<uint64_t>(unixSeconds) +
                               kSecondsBefore1970);
}

int zvjenv_vzq_run_line(const std::string& line, const std::string& modules,
                        std::string& out, const ZvjenvNote& note) {
  auto tell = [&note](const std::string& m) {
    if (note) note(m);
  };
  out = line;
  std::string copy = line;
  while (!copy.empty() && is_white(copy.back())) copy.pop_back();
  tell("old VZQ_RUN <" + copy + ">");
  std::size_t eq = copy.find('=');
  if (eq == std::string::npos) return 0;
  std::string oldValue = copy.substr(eq + 1);

  std::vector<std::string> pending = split_modules(modules);
  int count = 0;
  for (const std::string& entry : split_modules(oldValue)) {
    if (entry.empty()) continue;
    ++count;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (*it == entry) {
        pending.erase(it);
        tell("<" + entry + "> is already part of VZQ_RUN");
        break;
      }
    }
  }
  if (pending.empty()) {
    tell("VZQ_RUN unchanged");
    return 0;
  }
  std::string newLine = "VZQ_RUN=" + oldValue;
  for (const std::string& entry : pending) {
    if (count > 0) newLine += ";";
    newLine += entry;
    ++count;
  }
  tell("new VZQ_RUN <" + newLine + ">");
  out = newLine + "\n";
  return 1;
}

ZvjenvUpdate zvjenv_update_text(const std::string& text,
                                const std::vector<ZvjenvSetting>& settings,
                                const std::string& modules,
                                const ZvjenvNote& note,
                                const ZvjenvRunEdit& runEdit) {
  auto tell = [&note](const std::string& m) {
    if (note) note(m);
  };
  ZvjenvUpdate up;
  std::vector<bool> handled(settings.size(), false);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(pos, end - pos);
    pos = end;

    std::string key, value;
    if (InstallUtil::get_key_val(line.c_str(), key, value) != 0) {
      up.text += line;
      continue;
    }
    key = zvjenv_upper(key);
    if (key == "VZQ_RUN" && !modules.empty()) {
      std::string edited;
      int changed = runEdit ? runEdit(line, edited)
                            : zvjenv_vzq_run_line(line, modules, edited, note);
      if (changed == 1) {
        up.text += edited;
        up.modified = true;
      } else {
        up.text += line;
      }
      continue;
    }
    std::size_t i = 0;
    while (i < settings.size() && (handled[i] || settings[i].key != key)) ++i;
    if (i == settings.size()) {
      up.text += line;
      continue;
    }
    handled[i] = true;
    up.found.push_back(key);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (value == settings[i].value) {
      tell("Identical <" + key + "> <" + value + "> found.  No update.");
      up.text += line;
    } else {
      tell("Replacing <" + key + "> <" + value + "> with <" +
           settings[i].value + ">");
      up.text += key + "=" + settings[i].value + "\n";
      up.modified = true;
    }
  }

  bool first = true;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (handled[i]) continue;
    // The first added setting starts a line of its own.
    if (first && (up.text.empty() || up.text.back() != '\n')) up.text += "\n";
    first = false;
    up.text += settings[i].key + "=" + settings[i].value + "\n";
    up.modified = true;
    tell("Added <" + settings[i].key + "> <" + settings[i].value + ">");
  }
  return up;
}

// Copies srcDir/fileName into baseDir/.archive (made when missing) as
// fileName, "_" and the seconds since 1901.
int Installer610::make_backup(const char* srcDir, const char* fileName,
                              const char* baseDir) {
  InstallTrace t(&backup_rec, __LINE__);
  uint32_t stamp = zvjenv_backup_stamp(std::time(nullptr));
  if (srcDir == nullptr || fileName == nullptr || baseDir == nullptr)
    return t.exitWith(__LINE__, RESULT_BACKUP_FAILED);

  std::string archive = join_path(baseDir, ".archive");
  struct stat st;
  if (stat(archive.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      TRACE_ERROR(t, "Error: <%s> is not a directory", archive.c_str());
      return t.exitWith(__LINE__, RESULT_BACKUP_FAILED);
    }
  } else if (InstallUtil::mkdir(archive.c_str()) != 0) {
    TRACE_ERROR(t, "Error: Unable to create backup directory <%s>",
                archive.c_str());
    return t.exitWith(__LINE__, RESULT_BACKUP_FAILED);
  }
  std::string backup =
      archive + "/" + fileName + "_" + std::to_string(stamp);
  std::string source = join_path(srcDir, fileName);
  if (InstallUtil::copy_file(source.c_str(), backup.c_str(),
                             COPY_OVERWRITE) != 0) {
    TRACE_ERROR(t, "Error: Can't back up <%s> to <%s>", source.c_str(),
                backup.c_str());
    return t.exitWith(__LINE__, RESULT_BACKUP_FAILED);
  }
  TRACE_DETAIL(t, "File <%s> is backed up as <%s> successfully", source.c_str(),
               backup.c_str());
  return t.exitWith(__LINE__, 0);
}

// Stores one "-c key=value" argument; VZQ_RUN and a key given twice are
// refused.
int Installer610::addVar(const char* text) {
  InstallTrace t(&addvar_rec, __LINE__);
  std::string key, value;
  if (text == nullptr || InstallUtil::get_key_val(text, key, value) != 0)
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);
  key = zvjenv_upper(key);
  if (key == "VZQ_RUN") {
    TRACE_ERROR(t, "Error: Use -m to modify VZQ_RUN");
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);
  }
  if (!vars.insert(key, value)) {
    TRACE_ERROR(t, "Error: Duplicate key <%s> specified in options",
                key.c_str());
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);
  }
  TRACE_DETAIL(t, "Will be adding <%s> <%s> to ZVJENV", key.c_str(),
               value.c_str());
  return t.exitWith(__LINE__, 0);
}

int Installer610::update_vzq_run(const std::string& line,
                                 std::string& output) {
  InstallTrace t(&vzqrun_rec, __LINE__);
  int rc = zvjenv_vzq_run_line(line, module_name, output, detail_note(t));
  return t.exitWith(__LINE__, rc);
}

// Writes the updated text to a private temporary file; only when the text
// changed and every byte was written is ZVJENV backed up and replaced. The
// temporary file stays owner-only while it is written and takes ZVJENV's
// permission bits just before the copy.
int Installer610::update_zvjenv(const std::string& pattern) {
  InstallTrace t(&update_rec, __LINE__);
  std::string dir;
  if (expand_step_path(*this, t, pattern, false, dir) != 0)
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);
  TRACE_DETAIL(t, "expanded dst path <%s>", dir.c_str());
  if (module_name.empty() && vars.isEmpty()) return t.exitWith(__LINE__, 0);

  std::string envPath = join_path(dir, "ZVJENV");
  std::string text;
  mode_t envMode = 0;
  FileRead readRc = read_whole_file(envPath, text, envMode);
  if (readRc == FILE_NOT_OPENED) {
    TRACE_ERROR(t, "Error: Can't open <%s>", envPath.c_str());
    return t.exitWith(__LINE__, RESULT_CANNOT_READ);
  }
  if (readRc != FILE_READ) {
    TRACE_ERROR(t, "Error: Can't read <%s>", envPath.c_str());
    return t.exitWith(__LINE__, RESULT_CANNOT_READ);
  }
  std::string tmpFile;
  int fd = create_private_file(tmp_path + "ZVJENV.new", "", tmpFile);
  if (fd < 0) {
    TRACE_ERROR(t, "Error: Can't open <%s>", tmpFile.c_str());
    return t.exitWith(__LINE__, RESULT_CANNOT_CREATE);
  }
  TRACE_DETAIL(t, "writing to <%s>", tmpFile.c_str());

  std::vector<ZvjenvSetting> settings;
  for (const auto& kv : vars) settings.push_back({kv.first, kv.second});
  ZvjenvUpdate up = zvjenv_update_text(
      text, settings, module_name, detail_note(t),
      [this](const std::string& line, std::string& out) {
        return update_vzq_run(line, out);
      });
  for (const std::string& key : up.found) vars.remove(key);

  int rc = 0;
  if (write_all_and_close(fd, up.text) != 0) {
    TRACE_ERROR(t, "Error: Can't write <%s>", tmpFile.c_str());
    rc = RESULT_CANNOT_CREATE;
  } else if (!up.modified) {
    TRACE_DETAIL(t, "ZVJENV is unmodified");
  } else if (::chmod(tmpFile.c_str(), envMode | S_IRUSR) != 0) {
    // When cp cannot write ZVJENV it makes the file anew with the mode of
    // the temporary file, so that file carries ZVJENV's mode from here on;
    // its owner, who runs the copy, must still be able to read it.
    TRACE_ERROR(t, "Error: Can't set the mode of <%s>", tmpFile.c_str());
    rc = RESULT_CANNOT_CREATE;
  } else if (make_backup(dir.c_str(), "ZVJENV", dir.c_str()) != 0) {
    TRACE_ERROR(t, "Error: Can't backup ZVJENV");
    rc = RESULT_BACKUP_FAILED;
  } else if (InstallUtil::copy_file(tmpFile.c_str(), envPath.c_str(),
                                    COPY_OVERWRITE) != 0) {
    TRACE_ERROR(t, "Error: Can't copy <%s> to <%s>", tmpFile.c_str(),
                envPath.c_str());
    rc = RESULT_COPY_FAILED;
  }
  InstallUtil::delete_file(tmpFile.c_str());
  return t.exitWith(__LINE__, rc);
}
