#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "../common/file_common.h"
#include "inroot_internal.h"

const char pl_path_sep = '/';
const char pl_text_eol[] = "\n";
const char pl_exe_suffix[] = "";
const char pl_script_suffix[] = ".sh";
const char pl_batch_suffix[] = ".sh";

namespace {

// A name under a pinned root (a container's file system): the folder that
// holds it, opened inside that root, and its last name, which the calls
// act on relative to the folder and never follow.
struct FsInRoot {
  int dir = -1;
  std::string name;
  ~FsInRoot() {
    if (dir >= 0)
      close(dir);
  }
};
// 0 with *r filled, -1 when path is not under a pinned root, else errno.
int fs_inRoot(const char *path, FsInRoot *r) {
  const char *inner;
  if (!inr_under(path, &inner))
    return -1;
  r->dir = inr_parent(inner, &r->name);
  if (r->dir < 0) {
    int e = -r->dir;
    r->dir = -1;
    return e;
  }
  return 0;
}

// open(2), or openat(2) in a pinned root's folder with the last name never
// followed. The fd or -1 with errno.
int fs_open(const char *path, int oflags, mode_t mode) {
  FsInRoot r;
  int e = fs_inRoot(path, &r);
  if (e < 0)
    return open(path, oflags, mode);
  if (e > 0) {
    errno = e;
    return -1;
  }
  return openat(r.dir, r.name.c_str(), oflags | O_NOFOLLOW, mode);
}

// lstat(2), inside a pinned root where the name is under one.
int fs_lstat(const char *path, struct stat *st) {
  FsInRoot r;
  int e = fs_inRoot(path, &r);
  if (e < 0)
    return lstat(path, st);
  if (e > 0) {
    errno = e;
    return -1;
  }
  return fstatat(r.dir, r.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

// "/dev/fd/N": a file the starting program opened and handed down (it may
// have opened it with rights this process lacks): N itself, or -1.
int fs_handedDown(const char *path) {
  if (strncmp(path, "/dev/fd/", 8) != 0 || !path[8])
    return -1;
  char *end;
  long n = strtol(path + 8, &end, 10);
  return *end == '\0' && n >= 0 && n < 1 << 20 ? static_cast<int>(n) : -1;
}

// A handed-down file opened anew where this process may (a position of
// its own: a reader may open one file twice), else the descriptor itself,
// from its start.
int fs_takeOver(int handed, int oflags) {
  std::string self = "/proc/self/fd/" + std::to_string(handed);
  int fd = open(self.c_str(), (oflags & ~(O_CREAT | O_TRUNC)) | O_NONBLOCK);
  if (fd >= 0 || (fd = fcntl(handed, F_DUPFD_CLOEXEC, 0)) < 0)
    return fd;
  lseek(fd, 0, SEEK_SET);
  return fd;
}

} // namespace

int pl_file_create_new(const char *path) {
  // O_EXCL with O_CREAT never follows a link: an existing link is EEXIST.
  int fd = fs_open(path, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return errno;
  close(fd);
  return 0;
}

int pl_file_delete(const char *path) {
  FsInRoot r;
  int e = fs_inRoot(path, &r);
  if (e < 0)
    return unlink(path) == 0 ? 0 : errno;
  if (e > 0)
    return e;
  return unlinkat(r.dir, r.name.c_str(), 0) == 0 ? 0 : errno;
}

int pl_file_delete_owned(const char *path, unsigned long uid) {
  FsInRoot r;
  int e = fs_inRoot(path, &r);
  if (e > 0)
    return e;
  if (e < 0) {
    // A name of ours: its folder opened here, once.
    std::string p = path;
    size_t cut = p.rfind('/');
    r.name = cut == std::string::npos ? p : p.substr(cut + 1);
    const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : p.substr(0, cut);
    if (r.name.empty() || (r.dir = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
      return r.name.empty() ? EINVAL : errno;
  }
  struct stat st;
  if (fstatat(r.dir, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  if (st.st_uid != static_cast<uid_t>(uid))
    return EPERM;
  return unlinkat(r.dir, r.name.c_str(), 0) == 0 ? 0 : errno;
}

int pl_file_exists(const char *path) {
  struct stat st;
  return fs_lstat(path, &st) == 0 ? 1 : 0;
}

FILE *pl_file_open(const char *path, const char *mode, int flags, int *err) {
  bool plus = strchr(mode, '+') != nullptr;
  int oflags = O_CLOEXEC;
  bool truncate = false;
  switch (mode[0]) {
  case 'r':
    oflags |= plus ? O_RDWR : O_RDONLY;
    break;
  case 'w':
    oflags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT;
    truncate = true;
    break;
  case 'a':
    oflags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    break;
  default:
    if (err)
      *err = EINVAL;
    return nullptr;
  }
  if (flags & PL_OPEN_NOFOLLOW)
    oflags |= O_NOFOLLOW;
  int handed = fs_handedDown(path);
  // Never blocks in the open (a FIFO planted at the name would hold the
  // program for good); anything but a regular file is refused below.
  int fd = handed >= 0 ? fs_takeOver(handed, oflags) : fs_open(path, oflags | O_NONBLOCK, 0666);
  if (fd < 0) {
    if (err)
      *err = errno;
    return nullptr;
  }
  {
    // Checked on the open descriptor: the name may change meanwhile.
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && (handed >= 0 || S_ISREG(st.st_mode) || (flags & PL_OPEN_ANY_KIND));
    if (ok)
      ok = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    if (ok && (flags & PL_OPEN_OWN_ONLY))
      ok = st.st_uid == geteuid() && (st.st_nlink <= 1 || !S_ISREG(st.st_mode));
    if (ok && (flags & PL_OPEN_TRUSTED))
      ok = S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0);
    if (!ok) {
      close(fd);
      if (err)
        *err = EPERM;
      return nullptr;
    }
  }
  // Truncate only once the file is known to be the one we may change.
  if (truncate && ftruncate(fd, 0) != 0) {
    int e = errno;
    close(fd);
    if (err)
      *err = e;
    return nullptr;
  }
  FILE *fp = fdopen(fd, mode);
  if (!fp) {
    int e = errno;
    close(fd);
    if (err)
      *err = e;
    return nullptr;
  }
  if (err)
    *err = 0;
  return fp;
}

int pl_file_replace(const char *tmp, const char *dst) {
  int fd = open(tmp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int e = fd < 0 ? errno : 0;
  if (fd >= 0 && fsync(fd) != 0)
    e = errno;
  if (fd >= 0)
    close(fd);
  if (e == 0 && rename(tmp, dst) != 0)
    e = errno;
  if (e)
    unlink(tmp);
  return e;
}

int pl_file_clear_readonly(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0)
    return errno;
  if (S_ISLNK(st.st_mode))
    return 0;
  return chmod(path, st.st_mode | S_IWUSR) == 0 ? 0 : errno;
}

int pl_dir_create(const char *path) { return mkdir(path, 0777) == 0 ? 0 : errno; }

int pl_dir_remove(const char *path) { return rmdir(path) == 0 ? 0 : errno; }

int pl_dir_list(const char *path, std::vector<std::string> *names) {
  const char *inner;
  DIR *d = nullptr;
  if (inr_under(path, &inner)) {
    int fd = inr_open_dir(inner);
    if (fd < 0)
      return -fd;
    if (!(d = fdopendir(fd))) {
      int e = errno;
      close(fd);
      return e;
    }
  } else if (!(d = opendir(path))) {
    return errno;
  }
  names->clear();
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
      continue;
    names->push_back(e->d_name);
  }
  closedir(d);
  return 0;
}

int pl_temp_dir(char *buf, size_t size) {
  const char *dir = getenv("TMPDIR");
  if (!dir || !*dir)
    dir = "/tmp";
  size_t len = strlen(dir);
  bool add_sep = dir[len - 1] != '/';
  size_t need = len + (add_sep ? 1 : 0);
  if (need >= size)
    return static_cast<int>(need);
  memcpy(buf, dir, len);
  if (add_sep)
    buf[len++] = '/';
  buf[len] = '\0';
  return static_cast<int>(len);
}

int pl_file_set_executable(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0)
    return errno;
  return chmod(path, st.st_mode | S_IXUSR | S_IXGRP | S_IXOTH) == 0 ? 0 : errno;
}

int pl_file_set_readonly(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0)
    return errno;
  return chmod(path, st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? 0 : errno;
}

int pl_file_readable(const char *path) { return access(path, R_OK) == 0 ? 1 : 0; }

int pl_file_kind(const char *path) {
  struct stat st;
  const char *inner;
  // Inside a pinned root a link is what it is, never what it points to.
  if ((inr_under(path, &inner) ? fs_lstat(path, &st) : stat(path, &st)) != 0)
    return 0;
  return S_ISREG(st.st_mode) ? 1 : S_ISDIR(st.st_mode) ? 2 : 3;
}

int pl_file_size(const char *path, unsigned long long *size) {
  struct stat st;
  const char *inner;
  if ((inr_under(path, &inner) ? fs_lstat(path, &st) : stat(path, &st)) != 0)
    return errno;
  *size = static_cast<unsigned long long>(st.st_size);
  return 0;
}

int pl_file_size_of(FILE *f, unsigned long long *size) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0)
    return errno;
  *size = static_cast<unsigned long long>(st.st_size);
  return 0;
}

int pl_file_owner(const char *path, unsigned long *uid) {
  struct stat st;
  if (fs_lstat(path, &st) != 0)
    return errno;
  *uid = st.st_uid;
  return 0;
}

int pl_file_skip(FILE *f, unsigned long long n) {
  if (n > static_cast<unsigned long long>(INT64_MAX))
    return EOVERFLOW;
  return fseeko(f, static_cast<off_t>(n), SEEK_CUR) == 0 ? 0 : errno;
}

namespace {

// Copies what is left of in to out, at most max bytes (a file another
// process may still grow is copied at the size it was checked at). 0 or
// an errno value.
int fs_copyFd(int in, int out, unsigned long long max = ~0ULL) {
  char buf[65536];
  int rc = 0;
  for (;;) {
    size_t want = max < sizeof buf ? static_cast<size_t>(max) : sizeof buf;
    if (want == 0)
      break;
    ssize_t n = read(in, buf, want);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      rc = errno;
      break;
    }
    if (n == 0)
      break;
    max -= static_cast<unsigned long long>(n);
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR)
        continue;
      if (w < 0) {
        rc = errno;
        break;
      }
      off += w;
    }
    if (rc)
      break;
  }
  return rc;
}

} // namespace

int pl_file_copy(const char *src, const char *dst) {
  int in = fs_open(src, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (in < 0)
    return errno;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(in, F_SETFL, O_RDONLY) != 0) {
    close(in);
    return EINVAL;
  }
  int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    close(in);
    return e;
  }
  int rc = fs_copyFd(in, out);
  close(in);
  if (close(out) != 0 && !rc)
    rc = errno;
  return rc;
}

int pl_file_copy_out(FILE *src, const char *dst) {
  int in = fileno(src);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || lseek(in, 0, SEEK_SET) != 0)
    return EINVAL;
  // A sparse file of a terabyte would take the host's disk: what does not
  // fit beside the room left there is refused before a byte is written.
  std::string folder = dst;
  size_t cut = folder.rfind('/');
  folder = cut == std::string::npos ? "." : cut == 0 ? "/" : folder.substr(0, cut);
  unsigned long long avail = 0, total = 0;
  if (pl_file_room(folder.c_str(), &avail, &total) == 0 && static_cast<unsigned long long>(st.st_size) > avail)
    return ENOSPC;
  int out = open(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0)
    return errno;
  int rc = fs_copyFd(in, out, static_cast<unsigned long long>(st.st_size));
  if (!rc && fsync(out) != 0)
    rc = errno;
  if (close(out) != 0 && !rc)
    rc = errno;
  if (rc)
    unlink(dst);
  return rc;
}

int pl_file_room(const char *dir, unsigned long long *free_bytes, unsigned long long *total_bytes) {
  struct statvfs vfs;
  const char *inner;
  if (inr_under(dir, &inner)) {
    int fd = inr_open_dir(inner);
    if (fd < 0)
      return -fd;
    int rc = fstatvfs(fd, &vfs) == 0 ? 0 : errno;
    close(fd);
    if (rc)
      return rc;
  } else if (statvfs(dir, &vfs) != 0) {
    return errno;
  }
  *free_bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  *total_bytes = static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize;
  return 0;
}

int pl_file_hand_down(FILE *f, const char *, std::string *name) {
  int fd = fileno(f);
  if (fd < 0)
    return EBADF;
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0)
    return errno;
  *name = "/dev/fd/" + std::to_string(fd);
  return 0;
}

int pl_chdir(const char *path) { return chdir(path) == 0 ? 0 : errno; }

int pl_getcwd(char *buf, size_t size) { return getcwd(buf, size) ? 0 : errno; }

int pl_file_others_may_write(const char *path, char *who, size_t size) {
  struct stat st;
  if (stat(path, &st) != 0) {
    snprintf(who, size, "%d", errno);
    return -1;
  }
  bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
  if (sticky)
    return 0;
  if (st.st_mode & S_IWOTH) {
    snprintf(who, size, "everyone");
    return 1;
  }
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != getgid()) {
    snprintf(who, size, "group %u", static_cast<unsigned>(st.st_gid));
    return 1;
  }
  return 0;
}

int pl_file_let_everyone_write(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0)
    return errno;
  return chmod(path, (st.st_mode & 07777) | S_IWOTH) == 0 ? 0 : errno;
}

namespace {

std::string fs_userName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  std::string id = std::to_string(uid);
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
    return "user " + std::string(found->pw_name) + " (uid " + id + ")";
  return "uid " + id;
}

std::string fs_groupName(gid_t gid) {
  struct group gr, *found = nullptr;
  char buf[4096];
  std::string id = std::to_string(gid);
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found)
    return "group " + std::string(found->gr_name) + " (gid " + id + ")";
  return "gid " + id;
}

// Who besides the owner may write: "" nobody.
std::string fs_writers(const struct stat &st) {
  if (st.st_mode & S_IWOTH)
    return "everyone";
  return (st.st_mode & S_IWGRP) ? fs_groupName(st.st_gid) : std::string();
}

// One real file or folder (never a link) as root may trust it: root's,
// and nobody else may write it. Above the name asked about, a sticky
// folder of root's is fine; *open then says who may add names to it.
bool fs_rootTrusts(const std::string &path, const struct stat &st, bool above, std::string *open, PlUntrusted *why) {
  open->clear();
  why->path = path;
  if (st.st_uid != 0) {
    why->who = fs_userName(st.st_uid);
    why->owns = true;
    return false;
  }
  std::string writers = fs_writers(st);
  if (writers.empty())
    return true;
  if (above && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    *open = writers;
    return true;
  }
  why->who = writers;
  return false;
}

// The walk from / to path as root: each name judged with lstat, each link
// followed from / again to where it leads (at most 40, as the kernel).
int fs_rootCheck(const char *path, PlUntrusted *why) {
  std::string todo = path;
  if (todo.empty() || todo[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      why->path = ".";
      why->error = errno;
      return -1;
    }
    todo = std::string(cwd) + "/" + todo;
  }
  std::string done; // the real folders judged so far, "" for /
  std::string open; // who else may add a name to done
  struct stat st;
  if (lstat("/", &st) != 0) {
    why->path = "/";
    why->error = errno;
    return -1;
  }
  if (!fs_rootTrusts("/", st, todo.find_first_not_of('/') != std::string::npos, &open, why))
    return 1;
  const std::string rootOpen = open;
  int links = 0;
  for (size_t at = 0;;) {
    size_t begin = todo.find_first_not_of('/', at);
    if (begin == std::string::npos)
      return 0;
    size_t end = todo.find('/', begin);
    if (end == std::string::npos)
      end = todo.size();
    std::string name = todo.substr(begin, end - begin);
    bool last = todo.find_first_not_of('/', end) == std::string::npos;
    at = end;
    if (name == "." || name == "..") {
      if (name == "..")
        done.erase(done.empty() ? 0 : done.rfind('/'));
      if (!last)
        continue;
      // The folder reached is what was asked about: judged without the
      // sticky allowance it had as a folder above.
      std::string real = done.empty() ? "/" : done;
      if (lstat(real.c_str(), &st) != 0) {
        why->path = real;
        why->error = errno;
        return -1;
      }
      return fs_rootTrusts(real, st, false, &open, why) ? 0 : 1;
    }
    std::string next = done + "/" + name;
    if (lstat(next.c_str(), &st) != 0) {
      why->path = next;
      if (errno != ENOENT) {
        why->error = errno;
        return -1;
      }
      // Not there: fine while only root may put it there.
      if (open.empty())
        return 0;
      why->who = open;
      return 1;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(next.c_str(), target, sizeof target);
      if (++links > 40 || n <= 0 || n >= static_cast<ssize_t>(sizeof target)) {
        why->path = next;
        why->error = links > 40 ? ELOOP : n < 0 ? errno : ENAMETOOLONG;
        return -1;
      }
      std::string to(target, static_cast<size_t>(n));
      todo = (to[0] == '/' ? to : done + "/" + to) + todo.substr(at);
      done.clear();
      open = rootOpen;
      at = 0;
      continue;
    }
    if (!fs_rootTrusts(next, st, !last, &open, why))
      return 1;
    done = next;
  }
}

} // namespace

int pl_file_check_trusted(const char *path, PlUntrusted *why) {
  *why = PlUntrusted();
  if (geteuid() == 0)
    return fs_rootCheck(path, why);
  // Another account's own tree: what it may change itself is its own.
  return pl_file_check_self(path, why);
}
