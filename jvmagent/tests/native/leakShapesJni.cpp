// The test program's native half: a list that only a JNI global reference
// holds, for the leak ranking's test of a leak held by a JNI global.
#include <jni.h>

namespace {
jobject fs_held = nullptr;
}

extern "C" {

JNIEXPORT void JNICALL Java_LeakShapes_hold(JNIEnv *env, jclass, jobject o) {
  if (fs_held)
    env->DeleteGlobalRef(fs_held);
  fs_held = o ? env->NewGlobalRef(o) : nullptr;
}

JNIEXPORT jobject JNICALL Java_LeakShapes_held(JNIEnv *env, jclass) {
  return fs_held ? env->NewLocalRef(fs_held) : nullptr;
}

} // extern "C"
