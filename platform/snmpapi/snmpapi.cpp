// the SNMP agent's client library; a feature is served by the agent while registered: the registered features of each queue.
#include "snmpapi.h"
#include "snmpapi_ctl.h"
#include "standin_calls.hpp"

namespace {

standin::RegisterLib &lib()
{
    static standin::RegisterLib *l = new standin::RegisterLib("snmpapi", "snmp_register_feature", "snmp_deregister_feature");
    return *l;
}

}  // namespace

extern "C" {

int snmp_register_feature(uint32_t queue, uint32_t feature) { return lib().call(true, queue, feature); }
int snmp_deregister_feature(uint32_t queue, uint32_t feature) { return lib().call(false, queue, feature); }

STANDIN_REGISTER_LIB_CTL_FUNCS(snmpapi, lib())

}  // extern "C"
