// A shared library that loads but has no JNI_CreateJavaVM entry.
extern "C" int vqxFakeWithoutCreateEntry(void) { return 0; }
