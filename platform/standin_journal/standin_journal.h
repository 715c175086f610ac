/*
 * The one call journal of the platform stand-ins.  Every stand-in that keeps
 * a record of its calls enters each call here as well, so that the order of
 * calls across libraries can be read back (for example "the mirror before
 * the first store call").  Each entry carries one process-wide sequence
 * number, taken atomically; entries may come from any thread.
 *
 * With the environment variable KELVO_STANDIN_JOURNAL naming a file, every
 * entry is also appended to that file as one line, with one write of a file
 * opened for appending:
 *
 *     <pid> TAB <seq> TAB <library> TAB <function> TAB <arguments> TAB <result> NEWLINE
 *
 * so that a parent process reads what its children called before they ended
 * and tells their lines apart by pid.  Tabs and newlines inside the argument
 * text are written as blanks.
 */
#ifndef STANDIN_JOURNAL_H
#define STANDIN_JOURNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct standin_journal_entry_s {
    uint64_t seq;      /* process-wide sequence number, from 1 */
    int32_t pid;       /* process that made the call */
    const char *lib;   /* library name, e.g. "hadro" */
    const char *fn;    /* function name, e.g. "hadro_tenx_get" */
    const char *args;  /* the arguments as text ("" when none) */
    int64_t result;    /* the call's result (0 for calls without one) */
} standin_journal_entry_t;

/* Takes the next sequence number.  Stand-ins whose own record is on but
 * whose entry does not go into the journal use it to stay ordered. */
uint64_t standin_journal_next_seq(void);

/* Enters one call: takes the next sequence number and, while the journal
 * records, keeps the entry and appends its line to the journal file.
 * Returns the sequence number (also when the journal does not record). */
uint64_t standin_journal_record(const char *lib, const char *fn, const char *args, int64_t result);

/* 1 while the journal records. */
int standin_journal_is_recording(void);

#ifdef __cplusplus
}
#endif

#endif /* STANDIN_JOURNAL_H */
