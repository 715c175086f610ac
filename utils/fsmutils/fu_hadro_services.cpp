// Small services of the life cycle: the application's syslog callback, timer
// arguments, the CPU speed that calibrates the time-stamp counter, and the
// initialisation query.
#include "brasc.h"
#include "fu_debug.h"
#include "fu_hadro.h"
#include "fu_mem.h"
#include "fu_time.h"
#include "global.h"

extern "C" void fu_call_app_syslog_fn(u32 code)
{
    if (fu_global.app_syslog_fn)
        fu_global.app_syslog_fn(code);
}

extern "C" u32 fu_timer_arg_init(fu_timer_arg_t *arg)
{
    if (!arg)
        return FU_ERR_BAD_ARG;
    if (fu_global.gresource_id_size) {
        arg->length = fu_global.gresource_id_size;
        arg->data = reinterpret_cast<u8 *>(arg + 1);
    }
    return FU_OK;
}

extern "C" fu_timer_arg_t *fu_timer_arg_new(u32 size)
{
    if (size == 0)
        size = fu_global.gresource_id_size;
    // The init points the data at the configured id size, so the record holds
    // at least that many bytes whatever size the caller asked for.
    u32 room = size > fu_global.gresource_id_size ? size : fu_global.gresource_id_size;
    fu_timer_arg_t *arg = static_cast<fu_timer_arg_t *>(FU_MALLOC(FU_MEM_fu_timer_arg_t, sizeof *arg + room));
    if (!arg)
        return nullptr;
    fu_timer_arg_init(arg);
    arg->length = size + 4;
    return arg;
}

extern "C" u32 fu_timer_arg_destroy(fu_timer_arg_t *arg)
{
    if (arg)
        FU_FREE(arg);
    return FU_OK;
}

extern "C" u32 fu_get_cpu_speed(void)
{
    fu_cpu_khz = 1;
    int rc = brasc_cmn_get_cpu_speed_in_khz(&fu_cpu_khz);
    // Every time-stamp-counter interval is divided by this speed, so 0 is no
    // answer either.
    if (rc < 0 || fu_cpu_khz == 0) {
        FSM_LOG_ERROR(__func__, __LINE__, "error[%d]\n", rc);
        return FU_ERR_FAILURE;
    }
    return FU_OK;
}

extern "C" u32 fu_is_lib_init_done(void)
{
    return fu_is_lib_initialized ? 1u : 0u;
}

extern "C" u32 kelvo_dbg_print_all(void)
{
    return 0;
}

extern "C" u32 fu_is_parent_hadro(void)
{
    return is_parent_hadro ? 1u : 0u;
}

extern "C" u32 fu_is_stateless_restart(void)
{
    return is_stateless_restart ? 1u : 0u;
}

extern "C" u32 fu_is_startup_config_present(void)
{
    return is_startup_config_present ? 1u : 0u;
}
