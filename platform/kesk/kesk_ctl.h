/*
 * Test control of the kesk stand-in.
 *
 * Stores live in files under a root folder: "scheme:/a/b" is
 * <root>/scheme/a/b.kesk, or <folder>/a/b.kesk for a scheme mapped to a
 * folder.  The root is $KELVO_KESK_ROOT, else "kesk" under the device root;
 * KELVO_KESK_MAP=scheme=folder[,...] maps schemes and
 * KELVO_KESK_CRASH=fn:n:before|during|after arms a crash point, all three read
 * at the stand-in's first call (so a spawned child gets them by environment).
 */
#ifndef KESK_CTL_H
#define KESK_CTL_H

#include <stdint.h>

#include "kesk_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets handles (every open handle is dropped with its store's map), the
 * call record, armed failures and the crash point, and records again; files,
 * root, scheme mappings and the fsync switch are kept. */
void kesk_ctl_reset(void);

/* Root folder of the stores within this process (overrides KELVO_KESK_ROOT
 * and the default); stores already open stay where they are. */
void kesk_ctl_set_root(const char *folder);
const char *kesk_ctl_root(void);
/* Stores of the scheme live under folder (NULL: under the root again).
 * 0, or -1 for a bad scheme. */
int kesk_ctl_map_scheme(const char *scheme, const char *folder);
/* 1: every written record is also fsync'ed. */
void kesk_ctl_set_fsync(int on);
/* The file of a URI (static storage), or NULL for a refused URI. */
const char *kesk_ctl_path(const char *uri);

/* Calls of an API function by name (e.g. "kesk2_store_list"). */
uint32_t kesk_ctl_call_count(const char *fn);
/* The next (nth following) call of fn does nothing and gives code (handle
 * calls give NULL and the code).  0, or -1 for an unknown name. */
int kesk_ctl_fail_next(const char *fn, uint32_t code);
int kesk_ctl_fail_nth(const char *fn, uint32_t nth, uint32_t code);

/* Crash point: SIGKILL at the nth following call of fn, before it does
 * anything, during it (part of its record written, dropped at replay) or
 * after it (the call is on disk).  0, or -1 for an unknown name. */
#define KESK_CTL_CRASH_BEFORE 0
#define KESK_CTL_CRASH_DURING 1
#define KESK_CTL_CRASH_AFTER  2
int kesk_ctl_crash_at(const char *fn, uint32_t n, int when);

/* One call of the API, oldest first; each is also entered in the stand-ins'
 * call journal (library "kesk", arguments "uri=<uri> items=<n>", the code as
 * result), whose sequence number it carries. */
typedef struct kesk_ctl_call_s {
    uint64_t seq;     /* the call journal's sequence number */
    const char *fn;   /* function name */
    const char *uri;  /* the store's URI ("" when none is known) */
    uint32_t items;   /* pairs, keys or operations handed in; the buffer's bytes for kesk2_ops_init */
    uint32_t code;    /* the call's result */
} kesk_ctl_call_t;
uint32_t kesk_ctl_record_count(void);
/* With on 0 no call is recorded, here or in the journal (for long benchmark
 * runs); on again after reset. */
void kesk_ctl_set_recording(int on);
/* 0 with the ith entry (valid until the next reset), -1 past the end. */
int kesk_ctl_record_get(uint32_t i, kesk_ctl_call_t *out);

/* Handles open in this process (a stale handle, whose store was destroyed or
 * whose handle was replaced by a conversion or shrink, is not counted). */
uint32_t kesk_ctl_open_handles(void);

/* Read from the files (never from this process's maps). */
/* 1 and the limits and item count of the store at the URI, 0 when there is
 * none, -1 for a refused URI. */
int kesk_ctl_stat(const char *uri, kesk2_params_t *params, uint32_t *items);
/* 0 and the value (at most *len bytes copied, *len set to its length), 1 when
 * the key is absent, -1 when there is no store. */
int kesk_ctl_get(const char *uri, const void *key, uint32_t key_len, void *value, uint32_t *len);
/* Calls fn for every pair in key order; the number of pairs, -1 when there is
 * no store. */
typedef void (*kesk_ctl_pair_fn)(const void *key, uint32_t key_len, const void *value, uint32_t value_len,
                                 void *arg);
int kesk_ctl_dump(const char *uri, kesk_ctl_pair_fn fn, void *arg);
/* The same for the store at the URI under another store root (the folder of
 * another process, which may have died); -1 also for a NULL or empty folder. */
int kesk_ctl_dump_at(const char *folder, const char *uri, kesk_ctl_pair_fn fn, void *arg);

/* What kesk_free_space answers for the handles of the store at the URI (as
 * the handle names it), in place of the bytes a shrink would give back;
 * negative: the real figure again.  Forgotten at reset. */
void kesk_ctl_set_free_space(const char *uri, int64_t bytes);

/* Last value given to kesk_sysctl_set for the key (0 when none). */
uint32_t kesk_ctl_sysctl_get(uint32_t key);

/* A reboot of the device: every "volatile:" store is gone; its handles stale. */
void kesk_ctl_reboot(void);

#ifdef __cplusplus
}
#endif

#endif /* KESK_CTL_H */
