// Global data objects: the four entry points dispatch to the object's own
// operations table.
#include "fsm_sup_dep.h"

#include "fu_debug.h"

namespace {

// The object's table, or NULL after the line and the assertion.
fu_gdata_vtable_t *table_of(fu_gdata_t *object, const char *wrapper)
{
    fu_gdata_vtable_t *t = object ? object->vtable : nullptr;
    if (!t) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: vtable not set data[0x%p]\n", wrapper, (void *)object);
        fu_assert_failed(__FILE__, __LINE__, wrapper);
    }
    return t;
}

}  // namespace

extern "C" u32 fu_gdata_init(fu_gdata_t *object)
{
    fu_gdata_vtable_t *t = table_of(object, "fu_gdata_init");
    return t ? t->init(object) : FU_ERR_BAD_ARG;
}

extern "C" u32 fu_gdata_write_to_kesk(fu_gdata_t *object, u32 a, u32 b)
{
    fu_gdata_vtable_t *t = table_of(object, "fu_gdata_write_to_kesk");
    return t ? t->write_to_kesk(object, a, b) : FU_ERR_BAD_ARG;
}

extern "C" u32 fu_gdata_read_from_kesk(fu_gdata_t *object)
{
    fu_gdata_vtable_t *t = table_of(object, "fu_gdata_read_from_kesk");
    return t ? t->read_from_kesk(object) : FU_ERR_BAD_ARG;
}

extern "C" u32 fu_gdata_destructor(fu_gdata_t *object)
{
    fu_gdata_vtable_t *t = table_of(object, "fu_gdata_destructor");
    return t ? t->destroy(object) : FU_ERR_BAD_ARG;
}
