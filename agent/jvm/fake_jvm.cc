// A stand-in for libjvm in tests: JNI_CreateJavaVM appends what it receives
// to the file named by VQX_FAKE_JVM_RECORD and returns VQX_FAKE_JVM_RESULT
// (default 0) after waiting VQX_FAKE_JVM_DELAY_MS milliseconds. The VM it
// hands out has no threads to offer: GetEnv reports the caller detached and
// AttachCurrentThread fails.
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

jint JNICALL destroyVm(JavaVM*) { return JNI_ERR; }
jint JNICALL attachThread(JavaVM*, void**, void*) { return JNI_ERR; }
jint JNICALL detachThread(JavaVM*) { return JNI_ERR; }
jint JNICALL getEnv(JavaVM*, void** env, jint) {
  *env = nullptr;
  return JNI_EDETACHED;
}

JNIInvokeInterface_ fakeInterface = {nullptr,      nullptr,      nullptr,
                                     destroyVm,    attachThread, detachThread,
                                     getEnv,       attachThread};
JavaVM fakeVm = {&fakeInterface};

long settingOr(const char* name, long fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? strtol(value, nullptr, 10)
                                            : fallback;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM** vm, void** env,
                                                   void* args) {
  const JavaVMInitArgs* initArgs = static_cast<const JavaVMInitArgs*>(args);
  const char* recordPath = getenv("VQX_FAKE_JVM_RECORD");
  if (recordPath != nullptr) {
    FILE* record = fopen(recordPath, "a");
    if (record != nullptr) {
      fprintf(record, "call\nversion=0x%x\nignoreUnrecognized=%d\n",
              static_cast<unsigned>(initArgs->version),
              initArgs->ignoreUnrecognized);
      for (int i = 0; i < initArgs->nOptions; ++i)
        fprintf(record, "option=%s\n", initArgs->options[i].optionString);
      fprintf(record, "end\n");
      fclose(record);
    }
  }
  usleep(static_cast<useconds_t>(settingOr("VQX_FAKE_JVM_DELAY_MS", 0) * 1000));
  jint result = static_cast<jint>(settingOr("VQX_FAKE_JVM_RESULT", 0));
  if (result == 0) {
    *vm = &fakeVm;
    *env = nullptr;
  }
  return result;
}
