// The cost of one sample's JNI work alone: the calls a sample makes on a Java
// main that does nothing, in a bare loop with no trace and no framework.
//   jni_loop JAVA_HOME CLASS_DIR [CALLS]
// JAVA_HOME has the agent's layout (lib/sparc/client/libjvm.so); CLASS_DIR
// holds vqxbench/Noop.class. Prints the nanoseconds per call.
#include <dlfcn.h>
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

namespace {

// One sample's JNI calls: find the class and the method, build the
// one-string array, call, check for an exception, free the local references.
bool sampleOnce(JNIEnv* env) {
  jclass cls = env->FindClass("vqxbench/Noop");
  if (cls == nullptr) return false;
  jmethodID method =
      env->GetStaticMethodID(cls, "main", "([Ljava/lang/String;)V");
  jstring arg = env->NewStringUTF("takeSample");
  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray args = env->NewObjectArray(1, stringClass, arg);
  if (method == nullptr || args == nullptr) return false;
  env->CallStaticVoidMethod(cls, method, args);
  bool failed = env->ExceptionCheck();
  env->DeleteLocalRef(args);
  env->DeleteLocalRef(stringClass);
  env->DeleteLocalRef(arg);
  env->DeleteLocalRef(cls);
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: jni_loop JAVA_HOME CLASS_DIR [CALLS]\n");
    return 2;
  }
  long calls = argc == 4 ? strtol(argv[3], nullptr, 10) : 200000;
  if (calls <= 0) calls = 200000;

  std::string library = std::string(argv[1]) + "/lib/sparc/client/libjvm.so";
  void* handle = dlopen(library.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    fprintf(stderr, "jni_loop: %s\n", dlerror());
    return 1;
  }
  typedef jint (*CreateVm)(JavaVM**, void**, void*);
  CreateVm create = reinterpret_cast<CreateVm>(dlsym(handle, "JNI_CreateJavaVM"));
  if (create == nullptr) {
    fprintf(stderr, "jni_loop: no JNI_CreateJavaVM in %s\n", library.c_str());
    return 1;
  }

  std::string classPath = std::string("-Djava.class.path=") + argv[2];
  JavaVMOption options[3] = {};
  options[0].optionString = &classPath[0];
  options[1].optionString = const_cast<char*>("-Xrs");
  options[2].optionString = const_cast<char*>("-Xusealtsigs");
  JavaVMInitArgs initArgs;
  initArgs.version = JNI_VERSION_1_2;
  initArgs.nOptions = 3;
  initArgs.options = options;
  initArgs.ignoreUnrecognized = JNI_TRUE;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (create(&vm, reinterpret_cast<void**>(&env), &initArgs) != 0) {
    fprintf(stderr, "jni_loop: the VM could not be created\n");
    return 1;
  }

  // Warm up, so that the figure is that of compiled steady state.
  for (long i = 0; i < calls / 10 + 1; ++i)
    if (!sampleOnce(env)) {
      fprintf(stderr, "jni_loop: the call of vqxbench/Noop.main failed\n");
      return 1;
    }
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) sampleOnce(env);
  auto elapsed = std::chrono::steady_clock::now() - start;
  double perCall =
      std::chrono::duration<double, std::nano>(elapsed).count() / calls;
  printf("jni loop: %ld calls, %.0f ns per call\n", calls, perCall);
  return 0;
}
