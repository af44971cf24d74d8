// The JVM's own heap dump, asked for from the agent's thread through the
// JVM's management interface (the HotSpot diagnostic bean's dumpHeap):
// HPROF, written by the JVM in its own pause, which on a large heap is a
// fraction of the agent's walk.
#include <cstdio>
#include <string>

#include "jvmAgent.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/procinfo.h"

namespace {

// Clears a pending exception; its text (the exception's toString) when
// there was one, else empty.
std::string fs_takeException(JNIEnv *env) {
  jthrowable t = env->ExceptionOccurred();
  if (!t)
    return "";
  env->ExceptionClear();
  std::string text = "an exception";
  jclass oc = env->FindClass("java/lang/Object");
  jmethodID ts = oc && !env->ExceptionCheck() ? env->GetMethodID(oc, "toString", "()Ljava/lang/String;") : nullptr;
  jstring s = ts && !env->ExceptionCheck() ? static_cast<jstring>(env->CallObjectMethod(t, ts)) : nullptr;
  if (!env->ExceptionCheck() && s) {
    const char *utf = env->GetStringUTFChars(s, nullptr);
    if (utf) {
      text = utf;
      env->ReleaseStringUTFChars(s, utf);
    }
  }
  env->ExceptionClear();
  for (jobject o : {static_cast<jobject>(t), static_cast<jobject>(oc), static_cast<jobject>(s)})
    if (o)
      env->DeleteLocalRef(o);
  return text;
}

// The diagnostic bean, or null with *why (a runtime without the
// management module has none).
jobject fs_diagnosticBean(JNIEnv *env, std::string *why) {
  jclass mf = env->FindClass("java/lang/management/ManagementFactory");
  jclass bc = mf && !env->ExceptionCheck() ? env->FindClass("com/sun/management/HotSpotDiagnosticMXBean") : nullptr;
  jmethodID get = bc && !env->ExceptionCheck()
                      ? env->GetStaticMethodID(mf, "getPlatformMXBean",
                                               "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject;")
                      : nullptr;
  jobject bean = get && !env->ExceptionCheck() ? env->CallStaticObjectMethod(mf, get, bc) : nullptr;
  std::string thrown = fs_takeException(env);
  if (!bean)
    *why = thrown.empty() ? "this JVM has no HotSpot diagnostic bean" : thrown;
  for (jobject o : {static_cast<jobject>(mf), static_cast<jobject>(bc)})
    if (o)
      env->DeleteLocalRef(o);
  return bean;
}

} // namespace

bool jv_jvm_dump_possible(JvAgent *a, JNIEnv *env, const std::string &path, std::string *why) {
  // The bean takes a Java string: a name made of other bytes would reach
  // the file system as another name.
  for (unsigned char c : path)
    if (c < 0x20 || c >= 0x7f) {
      *why = "the dump's folder or name is not plain ASCII text";
      return false;
    }
  if (a->jvm_bean == 0) {
    jobject bean = fs_diagnosticBean(env, &a->jvm_bean_why);
    a->jvm_bean = bean ? 1 : -1;
    if (bean)
      env->DeleteLocalRef(bean);
  }
  if (a->jvm_bean < 0)
    *why = a->jvm_bean_why;
  return a->jvm_bean > 0;
}

bool jv_jvm_dump(JvAgent *a, JNIEnv *env, const std::string &path, bool live, std::string *why) {
  if (!jv_jvm_dump_possible(a, env, path, why))
    return false;
  // The JVM makes the file itself, new and only for its user (it refuses
  // a name that exists, a link included); under a name nobody can guess,
  // put in place once whole. Its name must end as HPROF's do.
  const std::string tmp = path + jv_temp_suffix(".tmp.hprof");
  jobject bean = fs_diagnosticBean(env, why);
  if (!bean)
    return false;
  jclass bc = env->GetObjectClass(bean);
  jmethodID dump = bc ? env->GetMethodID(bc, "dumpHeap", "(Ljava/lang/String;Z)V") : nullptr;
  jstring name = dump && !env->ExceptionCheck() ? env->NewStringUTF(tmp.c_str()) : nullptr;
  if (name && !env->ExceptionCheck())
    env->CallVoidMethod(bean, dump, name, live ? JNI_TRUE : JNI_FALSE);
  std::string thrown = fs_takeException(env);
  for (jobject o : {bean, static_cast<jobject>(bc), static_cast<jobject>(name)})
    if (o)
      env->DeleteLocalRef(o);
  unsigned long long size = 0;
  const bool made = pl_file_size(tmp.c_str(), &size) == 0;
  if (thrown.empty() && dump && name && made && size > 0 && pl_file_replace(tmp.c_str(), path.c_str()) == 0)
    return true;
  // A dump cut short (a full file system) leaves a part: never a dump.
  // Only the JVM's own file goes (a name somebody planted stays theirs).
  PlProcView self;
  if (made && pl_proc_view(a->pid, &self) == 0)
    pl_file_delete_owned(tmp.c_str(), self.uid);
  *why = !thrown.empty() ? thrown : !made ? "the JVM wrote no file" : size == 0 ? "the JVM wrote an empty file"
                                                                            : "the dump could not be put in place";
  return false;
}

