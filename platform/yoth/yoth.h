/*
 * yoth: the command shell's client library; a feature's command parse tree is known to the shell while registered.
 */
#ifndef YOTH_H
#define YOTH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the feature from the service's queue.  0, or a negated error
 * number (-EEXIST when it is registered already). */
int yoth_register_parse_tree(uint32_t queue, uint32_t feature);
/* Removes it again.  0, or a negated error number (-ENOENT when it is not
 * registered). */
int yoth_deregister_parse_tree(uint32_t queue, uint32_t feature);

#ifdef __cplusplus
}
#endif

#endif /* YOTH_H */
