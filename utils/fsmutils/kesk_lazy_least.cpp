// The open of one store's lazy-write copy, as the whole-store actions reopen
// a copy: the copy at the store's "_lz" URI is opened (converted when its
// limits are smaller than the entry's) or created with the entry's limits.
// Weak, so that the lazy-write unit's own form takes its place.
#include <stdlib.h>

#include "fu_debug.h"
#include "global.h"
#include "kesk.h"
#include "kesk_internal.h"
#include "syserr2str.h"

__attribute__((weak)) u32 fu_open_kesk_lz_wr_srv(fu_kesk_entry_t *entry)
{
    if (!entry)
        return FU_ERR_FAILURE;
    char *uri = fu_kesk_lz_wr_uri_get(entry->type, entry);
    if (!uri)
        return FU_ERR_FAILURE;
    u32 code = 0;
    entry->lz_service = fu_wrap_kesk_open(uri, &code);
    if (entry->lz_service)
        code = fu_kesk_convert_to_latest_if_reqd(fu_global.tenx_id, entry, &entry->lz_service, uri);
    else
        code = fu_kesk_create_n_open(entry, &entry->lz_service, uri);
    if (code)
        FSM_LOG_ERROR("fu_open_kesk_lz_wr_srv", __LINE__, "(Error) %s\n", syserr2str(code));
    free(uri);
    return code;
}
