// File and process utilities of the installer.
#include "install_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvj_trace.h"

// Each record below names one method of this file, which hands it to its trace object.
TYK1_DEFINE_UNIT(utilUnit, "zj9util");
TYK1_DEFINE_RECORD(copyFileRec, utilUnit, "InstallUtil::copy_file");
TYK1_DEFINE_RECORD(walkRec, utilUnit, "InstallUtil::recursive_process");
TYK1_DEFINE_RECORD(fileListRec, utilUnit, "InstallUtil::get_file_list");
TYK1_DEFINE_RECORD(deleteRec, utilUnit, "InstallUtil::delete_file");
TYK1_DEFINE_RECORD(hostnameRec, utilUnit, "InstallUtil::get_hostname");

namespace {

// stat follows symbolic links: any kind of entry counts, but a dangling link counts as missing.
bool exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool is_directory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int InstallUtil::copy_file(const char* src, const char* dst, unsigned flags) {
  InstallLevels t(&copyFileRec);
  // Null paths fail before any trace is written.
  if (src == nullptr || dst == nullptr) return RESULT_COPY_FAILED;
  int overwrite = (flags & COPY_OVERWRITE) ? 1 : 0;
  int fixCr = (flags & COPY_STRIP_CR) ? 1 : 0;
  TRACE_DETAIL(t, "Copy begin --------------");
  TRACE_DETAIL(t, "...src <%s>", src);
  TRACE_DETAIL(t, "...dst <%s>", dst);
  TRACE_DETAIL(t, "...overwrite <%d> fix cr <%d>", overwrite, fixCr);

  // Any entry at dst counts, a directory included, and the result is then 0 without a copy.
  if (!overwrite && exists(dst)) {
    TRACE_DETAIL(t, "...file already exists");
    TRACE_DETAIL(t, "Copy end ----------------");
    return 0;
  }

  // The shell opens the input before it creates the output, so a missing
  // source leaves an existing destination as it was. cp's -T takes the
  // destination as the file itself: a directory standing there fails the
  // copy, as it does for tr, instead of receiving the file inside it.
  std::string cmd;
  // The C escape puts a real carriage-return byte between the single quotes, so tr receives that
  // byte itself.
  if (fixCr)
    cmd = "tr -d '\r' <" + shell_quote(src) + " >" + shell_quote(dst);
  else
    cmd = "cp -f -T -- " + shell_quote(src) + " " + shell_quote(dst);

  TRACE_DETAIL(t, "...issuing cmd <%s>", cmd.c_str());
  // Any nonzero raw status maps to RESULT_COPY_FAILED: a shell that cannot start, a nonzero exit
  // or a signal.
  int rc = run_command(cmd) == 0 ? 0 : RESULT_COPY_FAILED;
  // The new file gets owner write; the result of removeReadOnly is ignored.
  if (rc == 0) removeReadOnly(dst);
  TRACE_DETAIL(t, "...rc = <%d>", rc);
  TRACE_DETAIL(t, "Copy end ----------------");
  return rc;
}

int InstallUtil::recursive_process(const char* srcDir, const char* dstPrefix,
                                   WalkFunction fn, unsigned flags) {
  InstallTrace t(&walkRec, __LINE__);
  int rc = 0;
  DIR* dir = nullptr;
  // With a null argument dir stays null, so the loop below is skipped and RESULT_CANNOT_READ is
  // returned.
  if (srcDir == nullptr || dstPrefix == nullptr || fn == nullptr) {
    rc = RESULT_CANNOT_READ;
  } else {
    TRACE_DETAIL(t, "src <%s> dst <%s>", srcDir, dstPrefix);
    dir = opendir(srcDir);
    if (dir == nullptr) rc = RESULT_CANNOT_READ;
  }
  // The loop ends at the first nonzero rc or when readdir returns null; a read error ends it like
  // the end of the directory.
  while (dir != nullptr && rc == 0) {
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 ||
        std::strcmp(entry->d_name, "..") == 0)
      continue;
    std::string src = std::string(srcDir) + "/" + entry->d_name;
    // No slash is added, so dstPrefix must end in "/". For srcDir "a", dstPrefix "b/" and entry
    // "x", src is "a/x" and dst is "b/x", and a subdirectory recurses with "b/x/".
    std::string dst = std::string(dstPrefix) + entry->d_name;
    struct stat st;
    // Because stat follows links, a link to a directory is walked as a directory, and a dangling
    // link is skipped.
    if (::stat(src.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The directory itself comes before its contents.
      rc = fn(src.c_str(), dst.c_str(), flags);
      // The walk descends only when fn accepted the directory.
      if (rc == 0)
        rc = recursive_process(src.c_str(), (dst + "/").c_str(), fn, flags);
    } else {
      TRACE_DETAIL(t, "processing<%s>", dst.c_str());
      rc = fn(src.c_str(), dst.c_str(), flags);
    }
  }
  if (dir != nullptr) closedir(dir);
  return t.exitWith(__LINE__, rc);
}

int InstallUtil::copy(const char* src, const char* dst, unsigned flags) {
  struct stat st;
  // A missing or null source is nothing to do, so the result is 0.
  if (src == nullptr || dst == nullptr || ::stat(src, &st) != 0) return 0;
  // Any entry already at dst, even a file, counts as the directory being there.
  if (S_ISDIR(st.st_mode)) return exists(dst) ? 0 : make_directory(dst);
  return copy_file(src, dst, flags);
}

int InstallUtil::xcopy(const char* srcDir, const char* dstPrefix,
                       unsigned flags) {
  // Every nonzero walk result, RESULT_CANNOT_READ and -1 included, becomes RESULT_COPY_FAILED.
  return recursive_process(srcDir, dstPrefix, &InstallUtil::copy, flags) == 0
             ? 0
             : RESULT_COPY_FAILED;
}

int InstallUtil::get_file_list(const char* dirPath, StringList& list) {
  InstallLevels t(&fileListRec);
  if (dirPath == nullptr) {
    // errno is set here too, so callers can report it the same way as a failed opendir.
    errno = EINVAL;
    return RESULT_CANNOT_READ;
  }
  DIR* dir = opendir(dirPath);
  if (dir == nullptr) return RESULT_CANNOT_READ;
  while (struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 ||
        std::strcmp(entry->d_name, "..") == 0)
      continue;
    std::string path = std::string(dirPath) + "/" + entry->d_name;
    struct stat st;
    // Links are followed: a link to a directory is left out, and so is a dangling one. The list is
    // not cleared first.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    TRACE_DETAIL(t, "adding <%s>", entry->d_name);
    list.push_back(entry->d_name);
  }
  closedir(dir);
  return 0;
}

int InstallUtil::delete_file(const char* path) {
  InstallLevels t(&deleteRec);
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  TRACE_DETAIL(t, "deleting <%s>", path);
  return ::unlink(path);
}

int InstallUtil::mkdir(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The umask is applied: with 022 the mode becomes 0744.
  return ::mkdir(path, 0766);
}

int InstallUtil::make_directory(const char* path) {
  if (mkdir(path) == 0) return 0;
  // Any error other than EEXIST fails at once, keeping mkdir's errno.
  if (errno != EEXIST) return -1;
  // Another process may have made it since the caller looked.
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) return 0;
  errno = EEXIST;
  return -1;
}

int InstallUtil::removeReadOnly(const char* path) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return 0;
  (void)::chmod(path, (st.st_mode & 07777) | 0200);
  return 0;
}

std::string InstallUtil::get_tmp_path() {
  return is_directory("/tmp/") ? "/tmp/" : "./";
}

std::string InstallUtil::get_pid() {
  char buf[128] = {0};
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(getpid()));
  return buf;
}

std::string InstallUtil::get_hostname() {
  InstallLevels t(&hostnameRec);
  char buf[512];
  std::memset(buf, 0, sizeof buf);
  // The buffer is zeroed and one byte is held back, so a truncated name still ends in a zero byte.
  if (gethostname(buf, sizeof buf - 1) != 0) {
    TRACE_ERROR(t, "Error: gethostname failed.  Error <%d>", errno);
    return std::string();
  }
  return buf;
}

std::string InstallUtil::quote_str(const char* text) {
  if (text == nullptr) return std::string();
  // "a b" becomes "\"a b\""; a double quote inside is left as it is.
  if (std::strpbrk(text, " \t\n\v\f\r") == nullptr) return text;
  return std::string("\"") + text + "\"";
}

int InstallUtil::get_key_val(const char* text, std::string& key,
                             std::string& value) {
  key.clear();
  value.clear();
  if (text == nullptr) return -1;
  const char* eq = std::strchr(text, '=');
  // A text that begins with "=" has an empty key and is refused before trimming. A key of blanks
  // only, as in " =x", trims to empty and gives -1 below; an empty value is accepted.
  if (eq == nullptr || eq == text) return -1;
  key = trim_blanks(std::string(text, eq));
  value = trim_blanks(std::string(eq + 1));
  return key.empty() ? -1 : 0;
}

std::string InstallUtil::trim_blanks(const std::string& text) {
  // Only byte 32 is trimmed, so "  a b " gives "a b" while tabs stay.
  std::string::size_type first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  std::string::size_type last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

bool InstallUtil::holds_line_end(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

std::string InstallUtil::one_line(const std::string& text) {
  // Without a line end nothing is escaped: a, backslash, b comes back unchanged. With a trailing
  // line feed added, it becomes a, two backslashes, b, backslash, n.
  if (!holds_line_end(text)) return text;
  std::string shown;
  for (char c : text) {
    if (c == '\r')
      shown += "\\r";
    else if (c == '\n')
      shown += "\\n";
    else if (c == '\\')
      shown += "\\\\";
    else
      shown += c;
  }
  return shown;
}

std::string InstallUtil::shell_quote(const std::string& text) {
  std::string quoted = "'";
  // Single quotes cannot be escaped inside single quotes, so each one closes the quoting, adds an
  // escaped quote and reopens: it's becomes 'it'\''s'.
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return quoted;
}

int InstallUtil::run_command(const std::string& command) {
  // Our own lines must reach the log before those of the command.
  std::fflush(stdout);
  std::fflush(stderr);
  return std::system(command.c_str());
}

int InstallUtil::decode_status(int status) {
  if (status == -1) return -1;
  // On the usual encoding an exit code of 3 is a raw status of 768, giving 3; a shell ended by a
  // signal returns the raw status unchanged.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return status;
}
