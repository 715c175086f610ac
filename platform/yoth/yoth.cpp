// the command shell's client library; a feature's command parse tree is known to the shell while registered: the registered features of each queue.
#include "yoth.h"
#include "yoth_ctl.h"
#include "standin_calls.hpp"

namespace {

standin::RegisterLib &lib()
{
    static standin::RegisterLib *l = new standin::RegisterLib("yoth", "yoth_register_parse_tree", "yoth_deregister_parse_tree");
    return *l;
}

}  // namespace

extern "C" {

int yoth_register_parse_tree(uint32_t queue, uint32_t feature) { return lib().call(true, queue, feature); }
int yoth_deregister_parse_tree(uint32_t queue, uint32_t feature) { return lib().call(false, queue, feature); }

STANDIN_REGISTER_LIB_CTL_FUNCS(yoth, lib())

}  // extern "C"
