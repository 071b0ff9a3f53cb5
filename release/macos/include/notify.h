/* The part of macOS's <notify.h> that c-ares uses to hear of DNS
 * configuration changes; Zig's Darwin headers lack the file. The functions
 * live in libSystem (libsystem_notify, re-exported by /usr/lib/libSystem.B.dylib;
 * Zig's libSystem stub lists them). Declarations as in Apple's Darwin Notify
 * documentation: each call returns a status, NOTIFY_STATUS_OK on success. */
#ifndef NETCHECK_MACOS_NOTIFY_H
#define NETCHECK_MACOS_NOTIFY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NOTIFY_STATUS_OK 0

uint32_t notify_register_file_descriptor(const char *name, int *notify_fd, int flags,
                                         int *out_token);
uint32_t notify_cancel(int token);

#ifdef __cplusplus
}
#endif

#endif
