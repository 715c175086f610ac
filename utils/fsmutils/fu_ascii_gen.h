/*
 * fu_ascii_gen.h - ASCII configuration generation: the application's
 * generator writes the running or the startup configuration as text from the
 * stores that the library hands it, for a request of opcode
 * FU_ASCII_GEN_OPCODE that the engine takes out of the message stream.
 */
#ifndef FU_ASCII_GEN_H
#define FU_ASCII_GEN_H

#include "fu_types.h"
#include "pavo.h"

FU_BEGIN_DECLS

typedef struct fu_fsm_event_s fu_fsm_event_t;
typedef struct fu_global_init_arg_s fu_global_init_arg_t;
typedef struct fu_global_nelt_init_info_s fu_global_nelt_init_info_t;
typedef struct fu_ascii_gen_info_s fu_ascii_gen_info_t;
typedef int (*fu_nelt_gen_fn_t)(fu_ascii_gen_info_t *info);

#define FU_ASCII_GEN_OPCODE 7663u
/* Transport options of the request opcode. */
#define FU_ASCII_GEN_PAVO_OPTIONS 17u

/* Configuration types of a request. */
#define FU_ASCII_GEN_CFG_RUNNING 1u
#define FU_ASCII_GEN_CFG_STARTUP 2u

/* One store handed to the generator. */
typedef struct fu_ascii_gen_entry_s {
    u32 type;          /* FU_KESK_TYPE_* */
    void *service;     /* open store handle */
    u32 opened_here;   /* 1: opened for this request, closed after the generator */
} fu_ascii_gen_entry_t;

/* The block handed to the generator (memory type FU_MEM_fu_ascii_gen_info_t),
 * owned by the library and freed after the answer. */
struct fu_ascii_gen_info_s {
    pavo_msg_t *request; /* the request's message handle */
    u32 handle;          /* generation handle (nelt) */
    u32 cfg_type;        /* FU_ASCII_GEN_CFG_* */
    u32 count;           /* entries that follow */
    fu_ascii_gen_entry_t entries[];
};

FU_ASSERT_SIZE_I386(fu_ascii_gen_entry_t, 12);
FU_ASSERT_SIZE_I386(fu_ascii_gen_info_t, 16);

/* The application's generator (NULL until registered), and 1 once one was
 * registered (never cleared); while 0 no request is taken. */
FU_EXPORT extern fu_nelt_gen_fn_t fu_nelt_fn;
FU_EXPORT extern u32 fu_is_ascii_gen_supported;

/* Takes the generator record out of the start-up argument (word 36, freed and
 * cleared): 0 when there is none, else fu_tenx_ascii_gen_init's result for the
 * own tenx. */
FU_EXPORT u32 fu_ascii_gen_init(fu_global_init_arg_t *arg);
/* Registers the record's generator (the record stays the caller's; a later
 * one replaces it): FU_ERR_BAD_ARG for NULL, else fu_tenx_ascii_gen_init's
 * result for the own tenx. */
FU_EXPORT u32 fu_set_nelt_fn(fu_global_nelt_init_info_t *info);
/* Sets the request opcode's options on the tenx's queue once generation is
 * on: FU_OK, or FU_ERR_FAILURE when the option cannot be set. */
FU_EXPORT u32 fu_tenx_ascii_gen_init(u16 tenx);

/* The request: FU_MSG_CONSUMED when taken (processed and dropped), else 0. */
FU_EXPORT u32 fu_handle_ascii_gen_msg(fu_fsm_event_t *event);
/* The generation for the request of the event: the last status met. */
FU_EXPORT u32 fu_handle_ascii_gen_notification(fu_fsm_event_t *event);
/* Called by the configuration library while it processes a request; the
 * cookie is the event.  Always 0. */
FU_EXPORT int neltcb_cfg_gen(u32 unused1, u32 unused2, void *cookie);

FU_END_DECLS

#endif /* FU_ASCII_GEN_H */
