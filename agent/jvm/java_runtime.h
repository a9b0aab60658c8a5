// The agent's one embedded Java virtual machine.
#ifndef AGENT_JVM_JAVA_RUNTIME_H
#define AGENT_JVM_JAVA_RUNTIME_H

#include <jni.h>

// Creates the VM on first use from the Java home's libjvm and calls static
// Java methods that take a string array. Zero-filled global, no constructor.
class JavaRuntime {
 public:
  // 0 when the VM was created, 1 on any failure.
  int initialize(char* quorlaHome, char* productCode, char* javaClassPath,
                 char* javaHome, char* zvjTyk1, int interval, char* hvnName);
  // Calls the static method `methodName` of `className` with the one
  // argument `arg`; creates the VM first when it does not exist yet.
  // 0 when the method returned without a pending exception, else 1.
  int run(char* quorlaHome, char* productCode, char* className,
          char* methodName, char* arg, char* javaClassPath, char* javaHome,
          char* zvjTyk1, int interval, char* hvnName);

  JNIEnv* env;
  JavaVM* jvm;
  int loaded;
};

extern JavaRuntime javaRuntime;

// 1 when an exception was pending (it is then cleared and traced), else 0.
int processJavaException(JNIEnv* env);

// The Java trace-log path, built by the agent loader; null until then.
extern char* zvjFilePath;

#endif  // AGENT_JVM_JAVA_RUNTIME_H
