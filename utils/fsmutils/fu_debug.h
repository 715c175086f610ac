/*
 * fu_debug.h - the non-fatal assertion FSM_ASSERT, the error-log path
 * FSM_LOG_ERROR and the leveled debug trace FSM_LOG_DEBUG.
 *
 * None of them stops the process or hands an error back: a failed check is
 * recorded (debug history, debug print, the library's error-log history,
 * standard output, "/log/assert-backtrace" and syslog) and the caller goes on,
 * as a rule returning FU_ERR_BAD_ARG after a failed argument check.
 */
#ifndef FU_DEBUG_H
#define FU_DEBUG_H

#include <stdio.h>

#include "fu_types.h"
#include "loqet.h"
#include "mirbo.h"

/* Debug-history event of every error-log call and trace line; the level is its subtype. */
#define FU_DEBUG_HIST_EVENT 0x730000u
/* Trace levels. */
#define FU_DEBUG_LEVEL_INFO   100u
#define FU_DEBUG_LEVEL_ERROR  101u
#define FU_DEBUG_LEVEL_ALWAYS 0u /* recorded with subtype 0 and always printed */

/* The library's error-log history instance and its record. */
#define FU_ERROR_LOG_EVENT     0x350006u
#define FU_ERROR_LOG_INST_TYPE 2u
#define FU_ERROR_LOG_INST_ID   0u
#define FU_ERROR_LOG_INST_SIZE 0x80000u

#define FU_ERR_BUF_SIZE    1024
#define FU_DEBUG_TEXT_SIZE 512

/* The assertion file (under the device root) and the size up to which it still grows. */
#define FU_ASSERT_FILE        "/log/assert-backtrace"
#define FU_ASSERT_FILE_LIMIT  0x100000
#define FU_ASSERT_MAX_FRAMES  50

/* One debug-history record: the level word and the NUL-terminated text. */
typedef struct fu_debug_rec_s {
    u32 level;
    char text[FU_DEBUG_TEXT_SIZE];
} fu_debug_rec_t;
FU_ASSERT_SIZE_I386(fu_debug_rec_t, 516);

/* Size of a buffer for fu_status_text. */
#define FU_STATUS_TEXT_SIZE 64

FU_BEGIN_DECLS

/* Source line of the last FSM_ASSERT that failed. */
FU_EXPORT extern u16 __assert_fsm_line;
/* The message of the current error-log call ("FSM_ASSERT\n" for an assertion). */
FU_EXPORT extern char fsm_err_buf[FU_ERR_BUF_SIZE];
/* "%s(%d): %s" (function, line, message) as handed to the error-log history. */
FU_EXPORT extern char fsm_error_log[FU_ERR_BUF_SIZE];

/* Empty hook that every failed FSM_ASSERT calls first (a place for a breakpoint). */
FU_EXPORT void fu_assert_stack_trace(const char *module, int line, const char *function, int flags);
/* Empty; kept for debuggers and tools. */
FU_EXPORT void fsm_assert(void);

/*
 * Bodies of the macros below; call the macros, not these.
 * fu_assert_failed: the whole failed assertion.
 * fu_assert_record: only the backtrace record and the syslog line (the tracked free's checks).
 * fu_assert_log_only: only the line, the hook and the error-log path (load time, no file).
 */
FU_EXPORT void fu_assert_failed(const char *file, int line, const char *function);
FU_EXPORT void fu_assert_record(const char *file, int line, const char *function);
FU_EXPORT void fu_assert_log_only(const char *file, int line, const char *function);
FU_EXPORT void fu_log_error(const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* The debug-history half of a trace line, once the history has asked for it: formats and records it. */
FU_EXPORT void fu_debug_trace_record(u32 level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* "SYSERR_FU_xx: 0x%x, err_num (%d)": the text of a status code in log lines. */
static inline const char *fu_status_text(char *buf, size_t size, u32 code)
{
    snprintf(buf, size, "SYSERR_FU_xx: 0x%x, err_num (%d)", code, (int)(code & 0xfffu));
    return buf;
}

FU_END_DECLS

#ifdef FU_BUILDING_LIBRARY
/*
 * Trace levels whose lines are known to be off for the work in progress (bit
 * FU_DBG_OFF_BIT(level)): the library's message and loop steps ask the debug
 * history and the print once and set it for their own duration, so that the
 * lines under them (allocation traces and the like) do not ask again.  0
 * outside such a step: every line asks.
 */
FU_HIDDEN extern u32 fu_dbg_known_off;
#define FU_DBG_OFF_BIT(level) ((level) == FU_DEBUG_LEVEL_INFO ? 1u : (level) == FU_DEBUG_LEVEL_ERROR ? 2u : 0u)
#define FU_DBG_OFF_ALL 3u
#define FU_DBG_KNOWN_OFF(level) ((fu_dbg_known_off & FU_DBG_OFF_BIT(level)) != 0)
#else
#define FU_DBG_KNOWN_OFF(level) 0
#endif

#if defined(FU_BUILDING_LIBRARY) && defined(__cplusplus)
/* fu_status_text as a value, for one log line: fu_syserr_text(rc).text. */
struct fu_status_buf_s {
    char text[FU_STATUS_TEXT_SIZE];
};
static inline fu_status_buf_s fu_syserr_text(u32 code)
{
    fu_status_buf_s b;
    fu_status_text(b.text, sizeof b.text, code);
    return b;
}
#endif

/* Non-fatal assertion: records the failure and carries on with the next statement. */
#define FSM_ASSERT(cond) FSM_ASSERT_IN(__func__, cond)
/* The same, recorded under the name of the exported function whose work a
 * helper does. */
#define FSM_ASSERT_IN(function, cond)                          \
    do {                                                       \
        if (!(cond))                                           \
            fu_assert_failed(__FILE__, __LINE__, (function));  \
    } while (0)

/* One error or progress message from (function, line) into the four error-log sinks. */
#define FSM_LOG_ERROR(function, line, ...) fu_log_error((function), (line), __VA_ARGS__)

/*
 * The debug-history half of a trace line, with the history's check made in
 * place: while the history does not ask for the line nothing is formatted
 * and no further call is made.
 */
#define FU_DEBUG_TRACE_HIST(level, ...)                                     \
    do {                                                                    \
        if (mirbo_hist_event_subtype_check(FU_DEBUG_HIST_EVENT, (level)) == 0) \
            fu_debug_trace_record((level), __VA_ARGS__);                    \
    } while (0)

/*
 * One trace line at a level (100 information, 101 error): FSM_LOG_DEBUG(level, format, ...).
 * Inside the library a level known to be off (FU_DBG_KNOWN_OFF) is not asked again.
 * The history and loqet each format from the format and arguments, so the
 * arguments may be evaluated twice: pass none with side effects.
 */
#define FSM_LOG_DEBUG(level, ...)                                         \
    do {                                                                  \
        u32 fu_dbg_level_ = (level);                                      \
        if (FU_DBG_KNOWN_OFF(fu_dbg_level_))                              \
            break;                                                        \
        FU_DEBUG_TRACE_HIST(fu_dbg_level_, __VA_ARGS__);                  \
        if (mirbo_chk_int(fu_dbg_level_, 0, 0, 1))                        \
            loqet(1, &mirbo_dbg_modname, 0, __VA_ARGS__);                 \
    } while (0)

/* A trace line about one FSM, printed when the FSM's filter ids pass the level check. */
#define FSM_LOG_DEBUG_FSM(level, id16, id32, spare, id8, ...)                  \
    do {                                                                       \
        u32 fu_dbg_level_ = (level);                                           \
        FU_DEBUG_TRACE_HIST(fu_dbg_level_, __VA_ARGS__);                       \
        if (mirbo_chk_int_all(fu_dbg_level_, (id16), (id32), (spare), (id8)))  \
            loqet(1, &mirbo_dbg_modname, 0, __VA_ARGS__);                      \
    } while (0)

/* A level-0 line: recorded with subtype 0 and always printed. */
#define FSM_LOG_DEBUG_ALWAYS(...)                                 \
    do {                                                          \
        FU_DEBUG_TRACE_HIST(FU_DEBUG_LEVEL_ALWAYS, __VA_ARGS__);  \
        loqet(1, &mirbo_dbg_modname, 0, __VA_ARGS__);             \
    } while (0)

#endif /* FU_DEBUG_H */
