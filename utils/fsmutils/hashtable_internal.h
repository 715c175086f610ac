/*
 * hashtable_internal.h - what the library's units ask of a hashtable beyond
 * its exported operations.  Not installed.
 */
#ifndef FU_HASHTABLE_INTERNAL_H
#define FU_HASHTABLE_INTERNAL_H

#include "hashtable.h"

FU_BEGIN_DECLS

/*
 * 1 when the table holds no entry (also when it is not initialised), without
 * a scan of its buckets: the unit counts the entries of every table that
 * fu_hashtable_init gave buckets.
 */
int fu_hashtable_is_empty(const fu_hashtable_t *ht);
int fu_hashtable_64_is_empty(const fu_hashtable_64_t *ht);

FU_END_DECLS

#endif /* FU_HASHTABLE_INTERNAL_H */
