/* Test control of the stand-ins' call journal. */
#ifndef STANDIN_JOURNAL_CTL_H
#define STANDIN_JOURNAL_CTL_H

#include <stdint.h>

#include "standin_journal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every entry and switches recording on again; KELVO_STANDIN_JOURNAL
 * is read again (the file itself is left as it is).  Sequence numbers keep
 * growing across resets. */
void standin_journal_ctl_reset(void);

/* With on 0 nothing is kept or written any more (for long benchmark runs);
 * on again at reset. */
void standin_journal_ctl_set_recording(int on);

/* Entries kept, oldest first. */
uint32_t standin_journal_ctl_count(void);
/* The entry at index (NULL past the end); valid until the next reset. */
const standin_journal_entry_t *standin_journal_ctl_get(uint32_t index);
/* Index of the first entry at or after `from` whose library and function
 * match (NULL matches any), or -1 when there is none. */
int32_t standin_journal_ctl_find(const char *lib, const char *fn, uint32_t from);

#ifdef __cplusplus
}
#endif

#endif /* STANDIN_JOURNAL_CTL_H */
