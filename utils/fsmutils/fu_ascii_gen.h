/*
 * fu_ascii_gen.h - ASCII configuration generation.
 */
#ifndef FU_ASCII_GEN_H
#define FU_ASCII_GEN_H

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_fsm_event_s fu_fsm_event_t;
typedef struct fu_global_init_arg_s fu_global_init_arg_t;

/* Takes the generator record out of the start-up argument (word 36, freed and
 * cleared): 0 when there is none, else the generator set-up's result. */
FU_EXPORT u32 fu_ascii_gen_init(fu_global_init_arg_t *arg);

#define FU_ASCII_GEN_OPCODE 7663u

/* The ASCII-configuration request: FU_MSG_CONSUMED when taken, else 0. */
FU_EXPORT u32 fu_handle_ascii_gen_msg(fu_fsm_event_t *event);

FU_END_DECLS

#endif /* FU_ASCII_GEN_H */
