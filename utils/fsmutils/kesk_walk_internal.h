/*
 * kesk_walk_internal.h - the walk over the installed store entries in table
 * order that the store units share (C++ only).  Not installed.
 */
#ifndef FU_KESK_WALK_INTERNAL_H
#define FU_KESK_WALK_INTERNAL_H

#include "global.h"
#include "hashtable.h"
#include "kesk.h"

/* Calls fn(key, entry) for every installed entry in table order (first entry,
 * then the successor of the key just handled) until fn returns false.  fn may
 * change the entry but not the table.  false when no store is installed (the
 * table is empty or was never made), true otherwise. */
template <class Fn>
bool fu_kesk_walk_entries(Fn fn)
{
    fu_hashtable_t *ht = &fu_global.kesk_entry_ht;
    u32 key = 0;
    void *data = nullptr;
    if (ht->size == 0 || fu_hashtable_get_first(ht, &key, &data) != FU_OK)
        return false;
    do {
        if (!fn(key, static_cast<fu_kesk_entry_t *>(data)))
            break;
    } while (fu_hashtable_traverse(ht, key, &key, &data) == FU_OK);
    return true;
}

/* The first error of a sequence of steps. */
static inline void fu_kesk_keep_first(u32 *first, u32 rc)
{
    if (*first == FU_OK && rc != FU_OK)
        *first = rc;
}

#endif /* FU_KESK_WALK_INTERNAL_H */
