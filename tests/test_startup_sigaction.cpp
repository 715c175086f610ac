// A hosting program whose sigaction fails: neither start-up can install its
// SIGTERM handler, and each ends the process with HADRO_EXITCODE_SYSERR.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "child_process.h"
#include "fsmutils.h"
#include "hadro.h"

namespace {
// Stays false in the parent and during the child's set-up, so those calls reach the real function;
// each child sets it just before its start-up call.
bool fail_sigterm_sigaction = false;
}

// Takes the place of the C library's sigaction in this program (and in the
// library it hosts).
extern "C" int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    // Only SIGTERM is refused; a sigaction call for another signal still goes through while the
    // flag is set.
    if (fail_sigterm_sigaction && sig == SIGTERM) {
        // The parents build the expected error text from strerror(EPERM), so this value and theirs
        // must change together.
        errno = EPERM;
        return -1;
    }
    using sigaction_fn = int (*)(int, const struct sigaction *, struct sigaction *);
    // RTLD_NEXT looks up the definition after this one; calling sigaction by name here would
    // recurse without end. The static keeps the result, so the lookup is done once.
    static sigaction_fn real = reinterpret_cast<sigaction_fn>(dlsym(RTLD_NEXT, "sigaction"));
    return real(sig, act, old);
}

namespace {

fu_pavo_msg_info_t info;
u32 app_dequeue(fu_fsm_event_t *) { return FU_ERR_CQ_EMPTY; }
u32 app_demux(fu_fsm_event_t *, fu_fsm_event_pair_t **) { return FU_OK; }
u32 app_free(fu_fsm_event_pair_t *) { return FU_OK; }

TEST(StartupSigaction, FailedInstallationEndsTheProcessWithCodeOne)
{
    // The same body runs twice: the parent starts the child, judges its exit code and output and
    // returns, while the child skips this block and makes the call.
    if (!kelvo_test::in_child()) {
        kelvo_test::ChildResult r = kelvo_test::run_in_child();
        EXPECT_EQ(r.exit_code, HADRO_EXITCODE_SYSERR) << r.out << r.err;
        std::string missing;
        EXPECT_TRUE(kelvo_test::has_in_order(
            r.out,
            {"fu_global_lc_upgrade_init \n",
             "(Error) " + std::string(std::strerror(EPERM)) + " in sigaction for setting sigterm_signal_handler\n"},
            &missing))
            << missing << "\n" << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("fu_global_sigaction_init  \n"));
        // The child prints this word only if the start-up call comes back, so its absence shows
        // the process ended inside the call.
        EXPECT_EQ(std::string::npos, r.out.find("returned"));
        return;
    }
    fu_global_init_arg_t arg;
    fu_global_initialize_default_arg(&arg);
    info.opcode = 400;
    arg.pavo_msg_info = &info;
    arg.pavo_msg_info_count = 1;
    arg.dequeue = app_dequeue;
    arg.demux = app_demux;
    arg.free_demux_list = app_free;
    arg.uuid = 77;
    arg.pavo_q = 12;
    fail_sigterm_sigaction = true;
    u32 rc = fu_global_initialize(&arg);
    std::printf("returned %u\n", rc);
}

TEST(StartupSigaction, PositionalStartupEndsTheProcessWithCodeOne)
{
    if (!kelvo_test::in_child()) {
        kelvo_test::ChildResult r = kelvo_test::run_in_child();
        EXPECT_EQ(r.exit_code, HADRO_EXITCODE_SYSERR) << r.out << r.err;
        EXPECT_NE(std::string::npos,
                  r.out.find("(Error) " + std::string(std::strerror(EPERM)) +
                             " in sigaction for setting sigterm_signal_handler\n"))
            << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("returned"));
        return;
    }
    info.opcode = 400;
    fail_sigterm_sigaction = true;
    // Supplies the five parameters whose absence gives FU_ERR_BAD_ARG, so the call gets past the
    // argument checks to the handler's installation.
    u32 rc = fu_global_init(&fu_global, 0, &info, 1, nullptr, app_dequeue, app_demux, app_free, nullptr, nullptr,
                            12, nullptr, FU_INIT_MODE_NO_KESK_WRITE, 0, nullptr, nullptr);
    std::printf("returned %u\n", rc);
}

}  // namespace
