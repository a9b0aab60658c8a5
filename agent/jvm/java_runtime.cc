// The agent's one embedded Java virtual machine: creation from the Java
// home's libjvm on first use, and calls of static String[] methods.
#include "java_runtime.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "jvm_options.h"
#include "traced_alloc.h"
#include "zvj_trace.h"

JavaRuntime javaRuntime;
char* zvjFilePath = nullptr;

TYK1_DEFINE_UNIT(jvmUnit, "VQXJVM");
TYK1_DEFINE_RECORD(initializeRecord, jvmUnit, "JavaRuntime::initialize");
TYK1_DEFINE_RECORD(runRecord, jvmUnit, "JavaRuntime::run");
TYK1_DEFINE_RECORD(exceptionRecord, jvmUnit, "processJavaException");

namespace {

const char kMainSignature[] = "([Ljava/lang/String;)V";

// Serialises the first-use check with the creation, so that concurrent first
// samples make one VM.
std::mutex creationMutex;
// Set once JNI_CreateJavaVM itself has failed: the VM cannot be created again
// in this process, so later attempts stop before calling it.
bool createCallFailed = false;

// True when `path` itself is a symbolic link; its target is not examined.
bool isSymbolicLink(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

// Puts the Java home's library folder in front of LD_LIBRARY_PATH. An empty
// old value adds no entry: an empty entry would stand for the working folder,
// for the VM's library path and for every program Java starts. The
// assignment stays allocated: the environment keeps pointing at it.
bool prependLibraryPath(const AgentLevels& trace, const char* javaHome) {
  const char* old = QSV1_GetEnv("LD_LIBRARY_PATH", nullptr);
  if (old == nullptr) {
    TRACE_ERROR(trace, "LD_LIBRARY_PATH environment variable is not defined.");
    return false;
  }
  char* assignment =
      *old == '\0'
          ? formatText(trace, 0, "LD_LIBRARY_PATH=%s/lib/sparc", javaHome)
          : formatText(trace, 0, "LD_LIBRARY_PATH=%s/lib/sparc:%s", javaHome,
                       old);
  if (assignment == nullptr) return false;
  TRACE_ALWAYS(trace, "LD_LIBRARY_PATH=(%s)", assignment);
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
int createVm(JavaRuntime* runtime, const AgentLevels& trace,
             const VmSettings& settings) {
  if (createCallFailed) {
    TRACE_ERROR(trace, "Could not instantiate the JVM.");
    return 1;
  }

  const char* javaHome = settings.javaHome;
  TRACE_DETAIL(trace, "quorlaHome=(%s)", settings.quorlaHome);
  TRACE_DETAIL(trace, "productCode=(%s)", settings.productCode);
  TRACE_DETAIL(trace, "javaClassPath=(%s)", settings.javaClassPath);
  TRACE_DETAIL(trace, "javaHome=(%s)", javaHome);
  TRACE_DETAIL(trace, "zvjTyk1=(%s)", settings.zvjTyk1);
  TRACE_DETAIL(trace, "hvnName=(%s)", settings.hvnName);

  OptionTable options(trace);
  if (!buildOptions(&options, settings, zvjFilePath)) return 1;

  JavaVMInitArgs initArgs;
  initArgs.version = JNI_VERSION_1_2;
  initArgs.nOptions = options.count();
  initArgs.options = options.entries();
  initArgs.ignoreUnrecognized = JNI_TRUE;

  HeapText libraryPath(
      formatText(trace, 0, "%s%s", javaHome, "/lib/sparc/client/libjvm.so"));
  if (!libraryPath) return 1;
  TRACE_ALWAYS(trace, "Java Library=(%s)", libraryPath.get());

  {
    HeapText linkPath(
        formatText(trace, 0, "%s%s", javaHome, "/lib/sparc/libjvm.so"));
    if (!linkPath) return 1;
    if (!isSymbolicLink(linkPath.get())) {
      HeapText message(
          formatText(trace, strlen(linkPath.get()) + 100,
                     "File %s should be a symbolic link to client/libjvm.so",
                     linkPath.get()));
      if (message) TRACE_ERROR(trace, "LibjvmError=(%s)", message.get());
      return 1;
    }
  }

  if (!prependLibraryPath(trace, javaHome)) return 1;

  runtime->jvm = nullptr;
  runtime->env = nullptr;
  void* library = dlopen(libraryPath.get(), RTLD_LAZY);
  if (library == nullptr) {
    TRACE_ERROR(trace, "Problem loading JVM library");
    const char* why = dlerror();
    if (why != nullptr) TRACE_ERROR(trace, "Error=(%s)", why);
    return 1;
  }
  TRACE_ALWAYS(trace, "Loaded JVM library");

  typedef jint (*CreateVmFunction)(JavaVM**, void**, void*);
  CreateVmFunction create =
      reinterpret_cast<CreateVmFunction>(dlsym(library, "JNI_CreateJavaVM"));
  if (create == nullptr) {
    TRACE_ERROR(trace,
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
    TRACE_ERROR(trace, "Could not instantiate the JVM.");
    return 1;
  }
  TRACE_ALWAYS(trace, "Successfully instantiated the JVM");
  // The creation attached this thread; it leaves the VM like every thread
  // that run attaches.
  detachWhenThreadEnds(runtime->jvm);
  __atomic_store_n(&runtime->loaded, 1, __ATOMIC_RELEASE);
  return 0;
}

// initialize with its entry and exit events; run's first use comes here too.
int initializeVm(JavaRuntime* runtime, const VmSettings& settings) {
  AgentTrace trace(&initializeRecord, __LINE__);
  int result = createVm(runtime, trace, settings);
  return trace.exitWith(__LINE__, result);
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

// The static method that run calls and its one argument.
struct MethodCall {
  const char* className;
  const char* methodName;
  const char* arg;
};

// Finds and calls the static method; the caller frees the local references.
int callStaticMethod(JNIEnv* env, const AgentLevels& trace,
                     const MethodCall& call) {
  const char* className = call.className;
  const char* methodName = call.methodName;
  const char* arg = call.arg;
  jclass cls = env->FindClass(className);
  if (cls == nullptr) {
    TRACE_ERROR(trace, "Could not find (%s) class.", className);
    processJavaException(env);
    return 1;
  }

  TRACE_DETAIL(trace, "Method=(%s)", methodName);
  jmethodID method = env->GetStaticMethodID(cls, methodName, kMainSignature);
  if (method == nullptr) {
    TRACE_ERROR(trace, "Could not find=(%s) method", methodName);
    processJavaException(env);
    return 1;
  }

  jstring argString = env->NewStringUTF(arg);
  if (argString == nullptr) {
    TRACE_ERROR(trace, "Could not find create java string for arg: (%s)", arg);
    processJavaException(env);
    return 1;
  }

  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray args =
      stringClass == nullptr
          ? nullptr
          : env->NewObjectArray(1, stringClass, argString);
  if (args == nullptr) {
    TRACE_ERROR(trace, "Could not find create java string array.");
    processJavaException(env);
    return 1;
  }

  TRACE_ALWAYS(trace, "Calling Java method (%s) in class (%s) with arg (%s)",
               methodName, className, arg);
  env->CallStaticVoidMethod(cls, method, args);
  if (env->ExceptionCheck()) {
    TRACE_ERROR(trace, "Failed from static method %s.%s().", className,
                methodName);
    processJavaException(env);
    return 1;
  }
  TRACE_ALWAYS(trace, "Success from static method %s.%s().", className,
               methodName);
  return 0;
}

// The steps of run between its entry and exit events.
int runSteps(JavaRuntime* runtime, const AgentLevels& trace,
             const VmSettings& settings, const MethodCall& call) {
  int result = 0;
  TRACE_DETAIL(trace, "Loaded = %d",
               __atomic_load_n(&runtime->loaded, __ATOMIC_ACQUIRE));
  if (__atomic_load_n(&runtime->loaded, __ATOMIC_ACQUIRE) == 1) {
    TRACE_DETAIL(trace, "javaRuntime already loaded.");
  } else {
    std::lock_guard<std::mutex> hold(creationMutex);
    if (runtime->loaded == 1) {
      TRACE_DETAIL(trace, "javaRuntime already loaded.");
    } else {
      TRACE_DETAIL(trace, "Attempt to init javaRuntime.");
      result = initializeVm(runtime, settings);
      if (result != 0)
        TRACE_ERROR(trace, "Failed to init javaRuntime.");
      else
        TRACE_DETAIL(trace, "Succeeded to init javaRuntime.");
    }
  }

  TRACE_DETAIL(trace, "Class=(%s)", call.className);
  if (result != 0) {
    TRACE_ERROR(trace, "return failure with ret: %d", result);
    return 1;
  }

  JNIEnv* env = currentThreadEnv(runtime->jvm);
  if (env == nullptr) {
    TRACE_ERROR(trace, "Could not attach the current thread to the JVM.");
    return 1;
  }
  // A thread that stays in native code never frees its local references, so
  // each call gets its own frame.
  if (env->PushLocalFrame(8) != 0) {
    TRACE_ERROR(trace, "Could not reserve local references.");
    processJavaException(env);
    return 1;
  }
  result = callStaticMethod(env, trace, call);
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
int reportException(JNIEnv* env, const AgentLevels& trace) {
  jobject refs[kReportRefCount] = {};
  refs[kException] = env->ExceptionOccurred();
  if (refs[kException] == nullptr) return 0;
  env->ExceptionClear();

  renderStackTrace(env, refs);

  if (trace.error() && refs[kTraceText] != nullptr) {
    jstring text = static_cast<jstring>(refs[kTraceText]);
    const char* chars = env->GetStringUTFChars(text, nullptr);
    if (chars != nullptr) {
      if (*chars != '\0') TRACE_ALWAYS(trace, "Exception message: %s", chars);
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

int JavaRuntime::initialize(char* quorlaHome, char* productCode,
                            char* javaClassPath, char* javaHome,
                            char* zvjTyk1, int interval, char* hvnName) {
  return initializeVm(this, {quorlaHome, productCode, javaClassPath, javaHome,
                             zvjTyk1, interval, hvnName});
}

int JavaRuntime::run(char* quorlaHome, char* productCode, char* className,
                     char* methodName, char* arg, char* javaClassPath,
                     char* javaHome, char* zvjTyk1, int interval,
                     char* hvnName) {
  AgentTrace trace(&runRecord, __LINE__);
  int result = runSteps(this, trace,
                        {quorlaHome, productCode, javaClassPath, javaHome,
                         zvjTyk1, interval, hvnName},
                        {className, methodName, arg});
  return trace.exitWith(__LINE__, result);
}

int processJavaException(JNIEnv* env) {
  AgentTrace trace(&exceptionRecord, __LINE__);
  return reportException(env, trace);
}
