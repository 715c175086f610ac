/*
 * fu_debug_out.h - debug output of dumps and reports to a debug socket or a
 * descriptor (internal to the library).
 *
 * Every line is formatted into one 200-byte piece and goes out with its
 * terminating NUL byte: by send(MSG_NOSIGNAL) on the socket, or by write and
 * fsync while redirect_debug_fd is set.  Some outputs always write (without
 * fsync) or always send, whatever redirect_debug_fd says.
 */
#ifndef FU_DEBUG_OUT_H
#define FU_DEBUG_OUT_H

#include <stddef.h>

#include "fu_types.h"

/* Size of one piece, terminating NUL included. */
#define FU_DEBUG_PIECE_SIZE 200

/* How a piece goes out. */
typedef enum fu_debug_out_mode_e {
    FU_DEBUG_OUT_DEFAULT = 0,     /* send, or write + fsync under redirect_debug_fd */
    FU_DEBUG_OUT_WRITE_ONLY = 1,  /* write alone */
    FU_DEBUG_OUT_ALWAYS_SEND = 2, /* send alone */
} fu_debug_out_mode_t;

FU_BEGIN_DECLS

/* Hands out one piece that snprintf formatted into `piece` (its result in
 * `formatted`: a longer line was cut to the piece).  Returns the result of
 * the send, the write (write-only mode) or the fsync; failures are not looked
 * at by the callers. */
int fu_debug_out_piece(int fd, const char *piece, int formatted, fu_debug_out_mode_t mode);

/* Formats one line into a piece and hands it out. */
int fu_debug_out_printf(int fd, fu_debug_out_mode_t mode, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

FU_END_DECLS

#endif /* FU_DEBUG_OUT_H */
