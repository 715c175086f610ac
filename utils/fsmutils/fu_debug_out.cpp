// Debug output of dumps and reports: one piece per line, NUL included.
#include "fu_debug_out.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fu_debug_diag.h"

// Formats a line into a fixed stack buffer and passes it on with its NUL, choosing between send
// and write by the mode and redirect_debug_fd.
extern "C" int fu_debug_out_piece(int fd, const char *piece, int formatted, fu_debug_out_mode_t mode)
{
    // A negative result means that formatting failed; it then counts as length 0 and one byte goes
    // out.
    if (formatted < 0)
        formatted = 0;
    size_t len = static_cast<size_t>(formatted);
    // A 250-character line is cut to 199, so 200 bytes go out and nothing behind the buffer is
    // read.
    if (len > FU_DEBUG_PIECE_SIZE - 1)
        len = FU_DEBUG_PIECE_SIZE - 1; /* what snprintf kept of a longer line */
    len += 1;
    if (mode == FU_DEBUG_OUT_ALWAYS_SEND || (mode == FU_DEBUG_OUT_DEFAULT && redirect_debug_fd == 0))
        return static_cast<int>(send(fd, piece, len, MSG_NOSIGNAL));
    ssize_t w = write(fd, piece, len);
    if (mode == FU_DEBUG_OUT_WRITE_ONLY)
        return static_cast<int>(w);
    return fsync(fd);
}

extern "C" int fu_debug_out_printf(int fd, fu_debug_out_mode_t mode, const char *format, ...)
{
    char piece[FU_DEBUG_PIECE_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(piece, sizeof piece, format, ap);
    va_end(ap);
    return fu_debug_out_piece(fd, piece, n, mode);
}
