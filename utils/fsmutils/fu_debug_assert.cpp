// The error-log path, the debug trace and the non-fatal assertion with its
// backtrace file "/log/assert-backtrace".
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fu_debug.h"
#include "fu_device_root_internal.h"

extern "C" {

FU_EXPORT u16 __assert_fsm_line;
FU_EXPORT char fsm_err_buf[FU_ERR_BUF_SIZE];
FU_EXPORT char fsm_error_log[FU_ERR_BUF_SIZE];

}  // extern "C"

namespace {

constexpr char assert_separator[] =
    "\n\n---------------------------------------------------------------\n";
static_assert(sizeof(assert_separator) - 1 == 2 + 63 + 1);

// Records a debug line of `level` whose text is already formatted in rec.text.
void record_debug(fu_debug_rec_t &rec, u32 level)
{
    rec.level = level;
    u32 length = static_cast<u32>(sizeof rec.level + strlen(rec.text) + 1);
    mirbo_hist_event(FU_DEBUG_HIST_EVENT, length, &rec);
}

// Formats a trace line (cut to the record's text) and records it at `level`.
void record_debug_v(u32 level, const char *format, va_list ap)
{
    fu_debug_rec_t rec;
    vsnprintf(rec.text, sizeof rec.text, format, ap);
    record_debug(rec, level);
}

// "%s(%d): %s" (function, line, message) into dst, cut to its size.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"  // a longer line is cut on purpose
#endif
void format_log_line(char *dst, size_t size, const char *function, int line, const char *message)
{
    snprintf(dst, size, "%s(%d): %s", function, line, message);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Writes text and its terminating NUL byte.
void write_with_nul(int fd, const char *text)
{
    ssize_t rc = write(fd, text, strlen(text) + 1);
    (void)rc;  // short writes are not looked at
}

}  // namespace

extern "C" {

void fu_assert_stack_trace(const char *module, int line, const char *function, int flags)
{
    (void)module;
    (void)line;
    (void)function;
    (void)flags;
    // Keeps the call in place for a breakpoint.
    __asm__ __volatile__("" ::: "memory");
}

void fsm_assert(void)
{
    __asm__ __volatile__("" ::: "memory");
}

void fu_log_error(const char *function, int line, const char *format, ...)
{
    memset(fsm_err_buf, 0, sizeof fsm_err_buf);
    va_list ap;
    va_start(ap, format);
    vsnprintf(fsm_err_buf, sizeof fsm_err_buf, format, ap);
    va_end(ap);

    if (mirbo_hist_event_subtype_check(FU_DEBUG_HIST_EVENT, FU_DEBUG_LEVEL_ERROR) == 0) {
        fu_debug_rec_t rec;
        format_log_line(rec.text, sizeof rec.text, function, line, fsm_err_buf);
        record_debug(rec, FU_DEBUG_LEVEL_ERROR);
    }
    if (mirbo_chk_int(FU_DEBUG_LEVEL_ERROR, 0, 0, 1))
        loqet(1, &mirbo_dbg_modname, 0, "%s(%d): %s", function, line, fsm_err_buf);

    memset(fsm_error_log, 0, sizeof fsm_error_log);
    format_log_line(fsm_error_log, sizeof fsm_error_log, function, line, fsm_err_buf);
    mirbo_his_log_event_for_uuid_inst(FU_UUID, FU_ERROR_LOG_EVENT, FU_ERROR_LOG_INST_TYPE,
                                      FU_ERROR_LOG_INST_ID, sizeof fsm_error_log, fsm_error_log);

    printf("%s(%d): %s", function, line, fsm_err_buf);
}

void fu_debug_trace_record(u32 level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    record_debug_v(level, format, ap);
    va_end(ap);
}

void fu_assert_record(const char *file, int line, const char *function)
{
    void *frames[FU_ASSERT_MAX_FRAMES];
    int nframes = backtrace(frames, FU_ASSERT_MAX_FRAMES);

    char path[PATH_MAX];
    if (fu_device_path(path, sizeof path, FU_ASSERT_FILE) != FU_OK)
        return;
    // Any descriptor, 0 included, is a good open; only a negative result is a failure.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size > FU_ASSERT_FILE_LIMIT) {
        close(fd);
        return;
    }

    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t secs = now.tv_sec;
    struct tm local;
    char when[100] = "";
    if (localtime_r(&secs, &local))
        strftime(when, sizeof when, "%F %T", &local);

    char buf[500];
    snprintf(buf, sizeof buf, "%s", assert_separator);
    write_with_nul(fd, buf);
    snprintf(buf, sizeof buf, "ASSERT: %s: file %s, function %s, line %d, pid: %d \n", when, file,
             function, line, static_cast<int>(getpid()));
    write_with_nul(fd, buf);
    snprintf(buf, sizeof buf, "\nBacktrace:\n");
    write_with_nul(fd, buf);
    backtrace_symbols_fd(frames, nframes, fd);
    close(fd);

    snprintf(buf, sizeof buf, "Exception at: %s/%d", function, line);
    syslog(LOG_DEBUG, "%s", buf);
}

void fu_assert_log_only(const char *file, int line, const char *function)
{
    (void)file;
    __assert_fsm_line = static_cast<u16>(line);
    fu_assert_stack_trace("fsm_lib", line, "", 0);
    fu_log_error(function, line, "FSM_ASSERT\n");
}

void fu_assert_failed(const char *file, int line, const char *function)
{
    fu_assert_log_only(file, line, function);
    fu_assert_record(file, line, function);
}

}  // extern "C"
