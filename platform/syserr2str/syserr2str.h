/*
 * syserr2str.h - the text of an error code of the device's libraries, for log lines.
 */
#ifndef SYSERR2STR_H
#define SYSERR2STR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The text of `code`.  The result stays valid at least until eight further
 * calls, so several texts can appear in one log line.
 */
const char *syserr2str(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif /* SYSERR2STR_H */
