/* A getrandom(2) that fails on demand, for fault tests (LD_PRELOAD).
 *
 * While the file named by CARDTABLE_TEST_GETRANDOM_FAIL exists, every call
 * fails with EIO; otherwise the call goes to the next getrandom in the
 * lookup order (the C library's). The shipped server has no such switch:
 * the failure is injected from outside the process. The server would take
 * its random bytes from the vDSO where the kernel has getrandom there, past
 * this shim: the shim hides the vDSO from it (getauxval), so that its bytes
 * come from the system call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*GetrandomFn)(void *, size_t, unsigned int);

static int failing(void) {
  const char *flag = getenv("CARDTABLE_TEST_GETRANDOM_FAIL");
  return flag != NULL && flag[0] != '\0' && access(flag, F_OK) == 0;
}

ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
  if (failing()) {
    errno = EIO;
    return -1;
  }
  /* ISO C has no cast from an object pointer to a function pointer. */
  void *symbol = dlsym(RTLD_NEXT, "getrandom");
  if (symbol != NULL) {
    GetrandomFn next;
    memcpy(&next, &symbol, sizeof next);
    return next(buffer, length, flags);
  }
  return (ssize_t)syscall(SYS_getrandom, buffer, length, flags);
}

typedef unsigned long (*GetauxvalFn)(unsigned long);

unsigned long getauxval(unsigned long type) {
  if (type == AT_SYSINFO_EHDR) return 0;
  void *symbol = dlsym(RTLD_NEXT, "getauxval");
  GetauxvalFn next;
  memcpy(&next, &symbol, sizeof next);
  return next(type);
}
