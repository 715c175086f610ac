/*
 * fu_require.h - the argument checks at the top of an operation.
 *
 * FU_REQUIRE2 / FU_REQUIRE3 test each required pointer argument in order;
 * every missing one raises FSM_ASSERT under the operation's own name (the
 * macros expand in place), and when any was missing the operation returns
 * FU_ERR_BAD_ARG after all the tests, having written nothing.
 */
#ifndef FU_REQUIRE_H
#define FU_REQUIRE_H

#include "fu_types.h"
#include "fu_debug.h"

FU_BEGIN_DECLS

#define FU_CHECK_ARG(p, bad)                                                                       \
    do {                                                                                           \
        FSM_ASSERT((p) != NULL);                                                                   \
        if ((p) == NULL) {                                                                         \
            (bad) = 1;                                                                             \
        }                                                                                          \
    } while (0)

#define FU_REQUIRE2(a, b)                                                                          \
    do {                                                                                           \
        int fu_bad_ = 0;                                                                           \
        FU_CHECK_ARG(a, fu_bad_);                                                                  \
        FU_CHECK_ARG(b, fu_bad_);                                                                  \
        if (fu_bad_) {                                                                             \
            return FU_ERR_BAD_ARG;                                                                 \
        }                                                                                          \
    } while (0)

#define FU_REQUIRE3(a, b, c)                                                                       \
    do {                                                                                           \
        int fu_bad_ = 0;                                                                           \
        FU_CHECK_ARG(a, fu_bad_);                                                                  \
        FU_CHECK_ARG(b, fu_bad_);                                                                  \
        FU_CHECK_ARG(c, fu_bad_);                                                                  \
        if (fu_bad_) {                                                                             \
            return FU_ERR_BAD_ARG;                                                                 \
        }                                                                                          \
    } while (0)

FU_END_DECLS

#endif /* FU_REQUIRE_H */
