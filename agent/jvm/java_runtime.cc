// The agent's one embedded Java virtual machine: creation from the Java
// home's libjvm on first use, and calls of static String[] methods.
#include "java_runtime.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "zvj.h"

JavaRuntime javaRuntime;
char* zvjFilePath = nullptr;

TYK1_DEFINE_UNIT(jvmUnit, "VQXJVM");
TYK1_DEFINE_RECORD(initializeRecord, jvmUnit, "JavaRuntime::initialize");
TYK1_DEFINE_RECORD(runRecord, jvmUnit, "JavaRuntime::run");
TYK1_DEFINE_RECORD(exceptionRecord, jvmUnit, "processJavaException");

#define TRACE_AT(bit, record, flags, ...)                          \
  do {                                                             \
    if (((flags) & (bit)) == (bit))                                \
      TYK1_Printf(record, __LINE__, __VA_ARGS__);                  \
  } while (0)
#define TRACE_DETAIL(record, flags, ...) \
  TRACE_AT(TYK1_DETAIL, record, flags, __VA_ARGS__)
#define TRACE_ERROR(record, flags, ...) \
  TRACE_AT(TYK1_ERROR, record, flags, __VA_ARGS__)
#define TRACE_ALWAYS(record, ...) TYK1_Printf(record, __LINE__, __VA_ARGS__)

namespace {

// Room in the VM's option table; the last two places always hold the fixed
// VM options.
constexpr int kOptionTableSize = 26;
constexpr const char* kFixedVmOptions[] = {"-Xrs", "-Xusealtsigs"};
constexpr int kFixedVmOptionCount = 2;

const char kMainSignature[] = "([Ljava/lang/String;)V";

// Serialises the first-use check with the creation, so that concurrent first
// samples make one VM.
std::mutex creationMutex;
// Set once JNI_CreateJavaVM itself has failed: the VM cannot be created again
// in this process, so later attempts stop before calling it.
bool createCallFailed = false;

struct FreeDeleter {
  void operator()(char* text) const { free(text); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// Allocates `size` bytes; a failure is traced against `record`.
char* allocate(TYK1_Record* record, unsigned flags, size_t size) {
  char* buffer = static_cast<char*>(malloc(size));
  if (buffer == nullptr)
    TRACE_ERROR(record, flags,
                "Memory allocation failed.  Allocation size: %d bytes",
                static_cast<int>(size));
  return buffer;
}

// The formatted text in a heap buffer of at least `minSize` bytes, grown to
// fit the text whatever its length; null (traced) when memory runs out.
char* formatText(TYK1_Record* record, unsigned flags, size_t minSize,
                 const char* format, ...) __attribute__((format(printf, 4, 5)));
char* formatText(TYK1_Record* record, unsigned flags, size_t minSize,
                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) return nullptr;
  size_t size = static_cast<size_t>(length) + 1;
  if (size < minSize) size = minSize;
  char* buffer = allocate(record, flags, size);
  if (buffer == nullptr) return nullptr;
  va_start(args, format);
  vsnprintf(buffer, size, format, args);
  va_end(args);
  return buffer;
}

// The option table of one creation attempt; owns its option strings.
class OptionTable {
 public:
  OptionTable() { memset(entries_, 0, sizeof entries_); }
  ~OptionTable() {
    for (int i = 0; i < count_; ++i) free(entries_[i].optionString);
  }
  OptionTable(const OptionTable&) = delete;
  OptionTable& operator=(const OptionTable&) = delete;

  // Takes `text` (null: allocation failed, already traced) as the next entry
  // and traces it. False when there is no text.
  bool add(char* text) {
    if (text == nullptr) return false;
    entries_[count_].optionString = text;
    entries_[count_].extraInfo = nullptr;
    TRACE_ALWAYS(&initializeRecord, "JVM option #(%d)=(%s)", count_, text);
    ++count_;
    return true;
  }

  // Places left for user options, keeping room for the fixed VM options.
  int userRoom() const {
    return kOptionTableSize - kFixedVmOptionCount - count_;
  }

  int count() const { return count_; }
  JavaVMOption* entries() { return entries_; }

 private:
  JavaVMOption entries_[kOptionTableSize];
  int count_ = 0;
};

// Appends the options of VQX_JAVA_ARGS; a token that does not begin with "-"
// is rejected. Options that do not fit the table are dropped with an error
// each. False when an option's copy cannot be allocated: the attempt fails.
bool addUserOptions(OptionTable* table, unsigned flags) {
  for (const JavaArgToken& token :
       splitJavaArgs(QSV1_GetEnv("VQX_JAVA_ARGS", nullptr))) {
    const char* text = token.text.c_str();
    if (!token.accepted) {
      TRACE_ERROR(&initializeRecord, flags,
                  "Ignoring invalid JVM option: (%s)", text);
    } else if (table->userRoom() <= 0) {
      TRACE_ERROR(&initializeRecord, flags,
                  "Too many JVM options, ignoring: (%s)", text);
    } else if (!table->add(
                   formatText(&initializeRecord, flags, 0, "%s", text))) {
      return false;
    }
  }
  return true;
}

// Builds every option of the VM in its order. False when the attempt fails.
bool buildOptions(OptionTable* table, unsigned flags, const char* quorlaHome,
                  const char* productCode, const char* javaClassPath,
                  const char* zvjTyk1, int interval, const char* hvnName) {
  TYK1_Record* rec = &initializeRecord;
  if (!table->add(formatText(rec, flags, 0, "%s=%s", "-Djava.class.path",
                             javaClassPath)) ||
      !table->add(formatText(rec, flags, 0, "%s=%s", "-Dzanthe.lyq.workDir",
                             quorlaHome)) ||
      !table->add(formatText(rec, flags, 0, "%s=%s",
                             "-Dzanthe.lyq.productCode", productCode)) ||
      !table->add(formatText(rec, flags, 0, "%s=%s", "-Dxzj.trace.params",
                             zvjTyk1)) ||
      !table->add(formatText(rec, flags, 0, "%s", "-Dxzj.trace.mode=LOCAL")))
    return false;

  if (zvjFilePath != nullptr) {
    TRACE_DETAIL(rec, flags, "Java Log File Name=(%s)", zvjFilePath);
    if (!table->add(formatText(rec, flags, 0, "-Dxzj.trace.file=%s",
                               zvjFilePath)))
      return false;
  }

  const char intervalName[] = "-Dzanthe.lyq.interval";
  if (!table->add(formatText(rec, flags, sizeof "-Dzanthe.lyq.interval=" - 1 + 11,
                             "%s=%d", intervalName, interval)) ||
      !table->add(formatText(rec, flags, 0, "%s=%s", "-Dzanthe.lyq.hvnName",
                             hvnName)))
    return false;

  const char* keyDir = QSV1_GetEnv("KEYFILE_DIR", nullptr);
  if (!table->add(formatText(rec, flags, 0, "%s=file://%s",
                             "-Dxzj.crypto.keyfilesURL",
                             keyDir != nullptr ? keyDir : "")))
    return false;

  const char* attrDir = QSV1_GetEnv("ATTRLIB", nullptr);
  if (attrDir == nullptr) {
    TRACE_ERROR(rec, flags, "ATTRLIB environment variable is not defined.");
    return false;
  }
  TRACE_DETAIL(rec, flags, "attrDir=(%s)", attrDir);
  if (!table->add(formatText(rec, flags, 1024, "%s=%s", "-Dzanthe.lyq.attrDir",
                             attrDir)))
    return false;

  if (!addUserOptions(table, flags)) return false;

  for (const char* option : kFixedVmOptions)
    if (!table->add(formatText(rec, flags, 0, "%s", option))) return false;
  return true;
}

// True when `path` itself is a symbolic link; its target is not examined.
bool isSymbolicLink(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

// Puts the Java home's library folder in front of LD_LIBRARY_PATH. The
// assignment stays allocated: the environment keeps pointing at it.
bool prependLibraryPath(unsigned flags, const char* javaHome) {
  TYK1_Record* rec = &initializeRecord;
  const char* old = QSV1_GetEnv("LD_LIBRARY_PATH", nullptr);
  if (old == nullptr) {
    TRACE_ERROR(rec, flags,
                "LD_LIBRARY_PATH environment variable is not defined.");
    return false;
  }
  char* assignment =
      formatText(rec, flags, 0, "LD_LIBRARY_PATH=%s/lib/sparc:%s", javaHome, old);
  if (assignment == nullptr) return false;
  TRACE_ALWAYS(rec, "LD_LIBRARY_PATH=(%s)", assignment);
  putenv(assignment);
  return true;
}

pthread_once_t detachKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t detachKey;

void detachAtThreadEnd(void* vm) {
  static_cast<JavaVM*>(vm)->DetachCurrentThread();
}

void makeDetachKey() { pthread_key_create(&detachKey, detachAtThreadEnd); }

// Has the calling thread, which is attached to `vm`, detached when it ends:
// JNI requires that of a native thread, and the VM lists it as alive until
// then.
void detachWhenThreadEnds(JavaVM* vm) {
  pthread_once(&detachKeyOnce, makeDetachKey);
  pthread_setspecific(detachKey, vm);
}

// One creation attempt; 0 when the VM exists afterwards.
int createVm(JavaRuntime* runtime, unsigned flags, const char* quorlaHome,
             const char* productCode, const char* javaClassPath,
             const char* javaHome, const char* zvjTyk1, int interval,
             const char* hvnName) {
  TYK1_Record* rec = &initializeRecord;
  if (createCallFailed) {
    TRACE_ERROR(rec, flags, "Could not instantiate the JVM.");
    return 1;
  }

  TRACE_DETAIL(rec, flags, "quorlaHome=(%s)", quorlaHome);
  TRACE_DETAIL(rec, flags, "productCode=(%s)", productCode);
  TRACE_DETAIL(rec, flags, "javaClassPath=(%s)", javaClassPath);
  TRACE_DETAIL(rec, flags, "javaHome=(%s)", javaHome);
  TRACE_DETAIL(rec, flags, "zvjTyk1=(%s)", zvjTyk1);
  TRACE_DETAIL(rec, flags, "hvnName=(%s)", hvnName);

  OptionTable options;
  if (!buildOptions(&options, flags, quorlaHome, productCode, javaClassPath,
                    zvjTyk1, interval, hvnName))
    return 1;

  JavaVMInitArgs initArgs;
  initArgs.version = JNI_VERSION_1_2;
  initArgs.nOptions = options.count();
  initArgs.options = options.entries();
  initArgs.ignoreUnrecognized = JNI_TRUE;

  HeapText libraryPath(formatText(rec, flags, 0, "%s%s", javaHome,
                                  "/lib/sparc/client/libjvm.so"));
  if (!libraryPath) return 1;
  TRACE_ALWAYS(rec, "Java Library=(%s)", libraryPath.get());

  {
    HeapText linkPath(
        formatText(rec, flags, 0, "%s%s", javaHome, "/lib/sparc/libjvm.so"));
    if (!linkPath) return 1;
    if (!isSymbolicLink(linkPath.get())) {
      HeapText message(formatText(
          rec, flags, strlen(linkPath.get()) + 100,
          "File %s should be a symbolic link to client/libjvm.so",
          linkPath.get()));
      if (message) TRACE_ERROR(rec, flags, "LibjvmError=(%s)", message.get());
      return 1;
    }
  }

  if (!prependLibraryPath(flags, javaHome)) return 1;

  runtime->jvm = nullptr;
  runtime->env = nullptr;
  void* library = dlopen(libraryPath.get(), RTLD_LAZY);
  if (library == nullptr) {
    TRACE_ERROR(rec, flags, "Problem loading JVM library");
    const char* why = dlerror();
    if (why != nullptr) TRACE_ERROR(rec, flags, "Error=(%s)", why);
    return 1;
  }
  TRACE_ALWAYS(rec, "Loaded JVM library");

  typedef jint (*CreateVmFunction)(JavaVM**, void**, void*);
  CreateVmFunction create =
      reinterpret_cast<CreateVmFunction>(dlsym(library, "JNI_CreateJavaVM"));
  if (create == nullptr) {
    TRACE_ERROR(rec, flags,
                "Could not find the JNI_CreateJavaVM function in the specified "
                "library");
    // Unloaded, so that the next attempt loads the file anew rather than
    // getting this library back.
    dlclose(library);
    return 1;
  }

  if (create(&runtime->jvm, reinterpret_cast<void**>(&runtime->env),
             &initArgs) != 0) {
    createCallFailed = true;
    TRACE_ERROR(rec, flags, "Could not instantiate the JVM.");
    return 1;
  }
  TRACE_ALWAYS(rec, "Successfully instantiated the JVM");
  // The creation attached this thread; it leaves the VM like every thread
  // that run attaches.
  detachWhenThreadEnds(runtime->jvm);
  __atomic_store_n(&runtime->loaded, 1, __ATOMIC_RELEASE);
  return 0;
}

// The JNI environment of the calling thread, attaching the thread to the VM
// when it is not attached yet; null when that fails.
JNIEnv* currentThreadEnv(JavaVM* vm) {
  if (vm == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  jint status = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2);
  if (status == JNI_OK) return env;
  if (status != JNI_EDETACHED) return nullptr;
  JavaVMAttachArgs attachArgs;
  attachArgs.version = JNI_VERSION_1_2;
  attachArgs.name = nullptr;
  attachArgs.group = nullptr;
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &attachArgs) !=
      JNI_OK)
    return nullptr;
  detachWhenThreadEnds(vm);
  return env;
}

// Finds and calls the static method; the caller frees the local references.
int callStaticMethod(JNIEnv* env, unsigned flags, const char* className,
                     const char* methodName, const char* arg) {
  TYK1_Record* rec = &runRecord;
  jclass cls = env->FindClass(className);
  if (cls == nullptr) {
    TRACE_ERROR(rec, flags, "Could not find (%s) class.", className);
    processJavaException(env);
    return 1;
  }

  TRACE_DETAIL(rec, flags, "Method=(%s)", methodName);
  jmethodID method = env->GetStaticMethodID(cls, methodName, kMainSignature);
  if (method == nullptr) {
    TRACE_ERROR(rec, flags, "Could not find=(%s) method", methodName);
    processJavaException(env);
    return 1;
  }

  jstring argString = env->NewStringUTF(arg);
  if (argString == nullptr) {
    TRACE_ERROR(rec, flags, "Could not find create java string for arg: (%s)",
                arg);
    processJavaException(env);
    return 1;
  }

  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray args =
      stringClass == nullptr
          ? nullptr
          : env->NewObjectArray(1, stringClass, argString);
  if (args == nullptr) {
    TRACE_ERROR(rec, flags, "Could not find create java string array.");
    processJavaException(env);
    return 1;
  }

  TRACE_ALWAYS(rec, "Calling Java method (%s) in class (%s) with arg (%s)",
               methodName, className, arg);
  env->CallStaticVoidMethod(cls, method, args);
  if (env->ExceptionCheck()) {
    TRACE_ERROR(rec, flags, "Failed from static method %s.%s().", className,
                methodName);
    processJavaException(env);
    return 1;
  }
  TRACE_ALWAYS(rec, "Success from static method %s.%s().", className,
               methodName);
  return 0;
}

// The steps of run between its entry and exit events.
int runSteps(JavaRuntime* runtime, unsigned flags, char* quorlaHome,
             char* productCode, char* className, char* methodName, char* arg,
             char* javaClassPath, char* javaHome, char* zvjTyk1, int interval,
             char* hvnName) {
  TYK1_Record* rec = &runRecord;
  int result = 0;
  TRACE_DETAIL(rec, flags, "Loaded = %d",
               __atomic_load_n(&runtime->loaded, __ATOMIC_ACQUIRE));
  if (__atomic_load_n(&runtime->loaded, __ATOMIC_ACQUIRE) == 1) {
    TRACE_DETAIL(rec, flags, "javaRuntime already loaded.");
  } else {
    std::lock_guard<std::mutex> hold(creationMutex);
    if (runtime->loaded == 1) {
      TRACE_DETAIL(rec, flags, "javaRuntime already loaded.");
    } else {
      TRACE_DETAIL(rec, flags, "Attempt to init javaRuntime.");
      result = runtime->initialize(quorlaHome, productCode, javaClassPath,
                                   javaHome, zvjTyk1, interval, hvnName);
      if (result != 0)
        TRACE_ERROR(rec, flags, "Failed to init javaRuntime.");
      else
        TRACE_DETAIL(rec, flags, "Succeeded to init javaRuntime.");
    }
  }

  TRACE_DETAIL(rec, flags, "Class=(%s)", className);
  if (result != 0) {
    TRACE_ERROR(rec, flags, "return failure with ret: %d", result);
    return 1;
  }

  JNIEnv* env = currentThreadEnv(runtime->jvm);
  if (env == nullptr) {
    TRACE_ERROR(rec, flags, "Could not attach the current thread to the JVM.");
    return 1;
  }
  // A thread that stays in native code never frees its local references, so
  // each call gets its own frame.
  if (env->PushLocalFrame(8) != 0) {
    TRACE_ERROR(rec, flags, "Could not reserve local references.");
    processJavaException(env);
    return 1;
  }
  result = callStaticMethod(env, flags, className, methodName, arg);
  env->PopLocalFrame(nullptr);
  return result;
}

// True, after clearing it, when the last JNI call left an exception.
bool failedCall(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// Local references of the exception report, in the order they are freed.
enum ReportRef {
  kExceptionClass,
  kStringWriterClass,
  kPrintWriterClass,
  kStringBufferClass,
  kException,
  kStringWriter,
  kPrintWriter,
  kBuffer,
  kTraceText,
  kReportRefCount
};

// Renders the stack trace of the exception in refs[kException] as a String
// into refs[kTraceText]; stops at the first step that fails, leaving nothing
// pending.
void renderStackTrace(JNIEnv* env, jobject* refs) {
  refs[kExceptionClass] = env->GetObjectClass(refs[kException]);
  refs[kStringWriterClass] = env->FindClass("java/io/StringWriter");
  if (failedCall(env)) return;
  refs[kPrintWriterClass] = env->FindClass("java/io/PrintWriter");
  if (failedCall(env)) return;
  refs[kStringBufferClass] = env->FindClass("java/lang/StringBuffer");
  if (failedCall(env) || refs[kExceptionClass] == nullptr) return;

  jclass stringWriterClass = static_cast<jclass>(refs[kStringWriterClass]);
  jclass printWriterClass = static_cast<jclass>(refs[kPrintWriterClass]);
  jmethodID newStringWriter =
      env->GetMethodID(stringWriterClass, "<init>", "()V");
  if (failedCall(env)) return;
  jmethodID newPrintWriter =
      env->GetMethodID(printWriterClass, "<init>", "(Ljava/io/Writer;)V");
  if (failedCall(env)) return;
  jmethodID printStackTrace =
      env->GetMethodID(static_cast<jclass>(refs[kExceptionClass]),
                       "printStackTrace", "(Ljava/io/PrintWriter;)V");
  if (failedCall(env)) return;
  jmethodID getBuffer = env->GetMethodID(stringWriterClass, "getBuffer",
                                         "()Ljava/lang/StringBuffer;");
  if (failedCall(env)) return;

  refs[kStringWriter] = env->NewObject(stringWriterClass, newStringWriter);
  if (failedCall(env) || refs[kStringWriter] == nullptr) return;
  refs[kPrintWriter] =
      env->NewObject(printWriterClass, newPrintWriter, refs[kStringWriter]);
  if (failedCall(env) || refs[kPrintWriter] == nullptr) return;
  env->CallVoidMethod(refs[kException], printStackTrace, refs[kPrintWriter]);
  if (failedCall(env)) return;
  refs[kBuffer] = env->CallObjectMethod(refs[kStringWriter], getBuffer);
  if (failedCall(env) || refs[kBuffer] == nullptr) return;
  jmethodID toString =
      env->GetMethodID(static_cast<jclass>(refs[kStringBufferClass]),
                       "toString", "()Ljava/lang/String;");
  if (failedCall(env)) return;
  refs[kTraceText] = env->CallObjectMethod(refs[kBuffer], toString);
  if (failedCall(env)) refs[kTraceText] = nullptr;
}

// The steps of processJavaException between its entry and exit events.
int reportException(JNIEnv* env, unsigned flags) {
  jobject refs[kReportRefCount] = {};
  refs[kException] = env->ExceptionOccurred();
  if (refs[kException] == nullptr) return 0;
  env->ExceptionClear();

  renderStackTrace(env, refs);

  if ((flags & TYK1_ERROR) == TYK1_ERROR && refs[kTraceText] != nullptr) {
    jstring text = static_cast<jstring>(refs[kTraceText]);
    const char* chars = env->GetStringUTFChars(text, nullptr);
    if (chars != nullptr) {
      if (*chars != '\0')
        TYK1_Printf(&exceptionRecord, __LINE__, "Exception message: %s", chars);
      env->ReleaseStringUTFChars(text, chars);
    } else {
      failedCall(env);
    }
  }

  for (jobject ref : refs)
    if (ref != nullptr) env->DeleteLocalRef(ref);
  return 1;
}

}  // namespace

std::vector<JavaArgToken> splitJavaArgs(const char* value) {
  std::vector<JavaArgToken> tokens;
  if (value == nullptr) return tokens;
  const std::string text = value;
  size_t start = text.find_first_not_of(' ');
  while (start != std::string::npos) {
    // The token ends at the first blank, after its first character, that
    // is followed by "-".
    size_t end = text.find(" -", start);
    size_t next = end == std::string::npos ? end : end + 1;
    if (end == std::string::npos) end = text.size();
    while (end > start && text[end - 1] == ' ') --end;
    tokens.push_back({text.substr(start, end - start), text[start] == '-'});
    start = next;
  }
  return tokens;
}

int JavaRuntime::initialize(char* quorlaHome, char* productCode,
                            char* javaClassPath, char* javaHome,
                            char* zvjTyk1, int interval, char* hvnName) {
  unsigned flags = TYK1_Flags(&initializeRecord);
  bool events = (flags & TYK1_FLOW) == TYK1_FLOW;
  if (events) TYK1_Event(&initializeRecord, __LINE__, TYK1_ENTRY);
  int result = createVm(this, flags, quorlaHome, productCode, javaClassPath,
                        javaHome, zvjTyk1, interval, hvnName);
  if (events) TYK1_Event(&initializeRecord, __LINE__, TYK1_EXIT_VALUE, result);
  return result;
}

int JavaRuntime::run(char* quorlaHome, char* productCode, char* className,
                     char* methodName, char* arg, char* javaClassPath,
                     char* javaHome, char* zvjTyk1, int interval,
                     char* hvnName) {
  unsigned flags = TYK1_Flags(&runRecord);
  bool events = (flags & TYK1_FLOW) == TYK1_FLOW;
  if (events) TYK1_Event(&runRecord, __LINE__, TYK1_ENTRY);
  int result = runSteps(this, flags, quorlaHome, productCode, className,
                        methodName, arg, javaClassPath, javaHome, zvjTyk1,
                        interval, hvnName);
  if (events) TYK1_Event(&runRecord, __LINE__, TYK1_EXIT_VALUE, result);
  return result;
}

int processJavaException(JNIEnv* env) {
  unsigned flags = TYK1_Flags(&exceptionRecord);
  bool events = (flags & TYK1_FLOW) == TYK1_FLOW;
  if (events) TYK1_Event(&exceptionRecord, __LINE__, TYK1_ENTRY);
  int result = reportException(env, flags);
  if (events) TYK1_Event(&exceptionRecord, __LINE__, TYK1_EXIT);
  return result;
}
