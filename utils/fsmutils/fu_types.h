/*
 * fu_types.h - base types, export macro and the status codes shared by every
 * unit of the library.
 */
#ifndef FU_TYPES_H
#define FU_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#ifdef __cplusplus
#define FU_EXTERN_C extern "C"
#define FU_BEGIN_DECLS extern "C" {
#define FU_END_DECLS }
#else
#define FU_EXTERN_C extern
#define FU_BEGIN_DECLS
#define FU_END_DECLS
#endif

/* Names the library exports; everything else stays hidden. */
#define FU_EXPORT __attribute__((visibility("default")))
/* On the declaration of the library's own data: the code reaches it
 * directly, not through the global offset table. */
#define FU_HIDDEN __attribute__((visibility("hidden")))

/* Layout checks that hold on the 32-bit target. */
#if defined(__i386__)
#define FU_ASSERT_SIZE_I386(type, size) \
    _Static_assert(sizeof(type) == (size), #type " has the wrong size")
#define FU_ASSERT_OFFSET_I386(type, field, off) \
    _Static_assert(offsetof(type, field) == (off), #type "." #field " is at the wrong offset")
#else
#define FU_ASSERT_SIZE_I386(type, size) _Static_assert(1, "")
#define FU_ASSERT_OFFSET_I386(type, field, off) _Static_assert(1, "")
#endif
#ifdef __cplusplus
#undef FU_ASSERT_SIZE_I386
#undef FU_ASSERT_OFFSET_I386
#if defined(__i386__)
#define FU_ASSERT_SIZE_I386(type, size) \
    static_assert(sizeof(type) == (size), #type " has the wrong size")
#define FU_ASSERT_OFFSET_I386(type, field, off) \
    static_assert(offsetof(type, field) == (off), #type "." #field " is at the wrong offset")
#else
#define FU_ASSERT_SIZE_I386(type, size) static_assert(true, "")
#define FU_ASSERT_OFFSET_I386(type, field, off) static_assert(true, "")
#endif
#endif

/* Status codes shared by all subsystems (bare u32 numbers). */
#define FU_OK                   0u
#define FU_ERR_NO_MEMORY        1u
#define FU_ERR_BAD_ARG          15u
#define FU_ERR_FAILURE          16u
#define FU_ERR_HT_NOT_INIT      17u
#define FU_ERR_HT_NOT_FOUND     18u
#define FU_ERR_HT_END           19u
#define FU_MSG_CONSUMED         21u
#define FU_ERR_CQ_FULL          22u
#define FU_ERR_CQ_EMPTY         23u
#define FU_ERR_CQ_NODE_ALLOC    24u
#define FU_ERR_CQ_NOT_QUEUED    25u
#define FU_ERR_CQ_CORRUPT       26u
#define FU_ERR_CQ_NOT_FOUND     27u
#define FU_ERR_KESK_NOT_OPEN    56u
#define FU_ERR_APP_HOOK_MISSING 57u
#define FU_ERR_NOT_FOUND        58u
#define FU_ERR_CQ_SEARCH_LIMIT  66u
#define FU_ERR_TILB_WRITE_NOT_SHARED   91u
#define FU_ERR_TILB_COMMON_TAG         93u
#define FU_ERR_TILB_TOO_MANY_IOVECS    94u
#define FU_ERR_TILB_GLOBAL_NOTIFY      95u
#define FU_ERR_TILB_NOT_GLOBAL         96u
#define FU_ERR_TILB_MULTI_GLOBAL       97u
#define FU_ERR_KESK_TENX_MISMATCH 100u
#define FU_ERR_TILB_GGTILB_NON_DEF_TENX   101u
#define FU_ERR_TILB_GGTILB_NOT_TENX_AWARE 102u
#define FU_ERR_TILB_OPC_NOT_REGISTERED    103u
#define FU_ERR_WALK_STOP                  105u
#define FU_ERR_TILB_NOT_FOUND             106u
#define FU_ERR_TILB_NOT_SHARED            107u

/* The library's own id: allocator module, history uuid, event-code high half. */
#define FU_UUID 53u

#endif /* FU_TYPES_H */
