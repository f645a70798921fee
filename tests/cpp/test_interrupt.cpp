/*
 * Exercises the process-wide interrupt state: installing a code sets bits in an armed mask and
 * hooks signal handlers, and an armed control event or signal raises the interrupted flag. Guards
 * install a code list with a latency, undo it when destroyed or refused, and chain to whichever
 * handler was installed before them. Because this state is global, each test ends disarmed with
 * the flag cleared, and the first expects nothing armed at start.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "interrupt/interrupt_core.hpp"
#include "platform/signals.hpp"

using namespace vx;

TEST(Interrupt, InstallArmsMasksAndHooksOnlyTheirSignals) {
    ASSERT_EQ(vx_armed(), 0u);
    // After code 15 the armed mask and the hooked events differ, so installing can arm bits that
    // hook nothing.
    EXPECT_EQ(vx_install(2), 0);
    EXPECT_EQ(vx_armed(), 0x01u);
    EXPECT_EQ(platform::hooked_control_events(), 0x01u);
    EXPECT_EQ(vx_install(15), 0);
    EXPECT_EQ(vx_armed(), 0x65u);
    EXPECT_EQ(platform::hooked_control_events(), 0x45u);  // SIGINT, SIGHUP, SIGTERM
    // Unknown codes, uninstalling an unarmed code and a second uninstall each return -4.
    EXPECT_EQ(vx_install(9), -4);
    EXPECT_EQ(vx_uninstall(21), -4);  // not armed
    EXPECT_EQ(vx_uninstall(2), 0);
    EXPECT_EQ(vx_uninstall(2), -4);
    EXPECT_EQ(vx_uninstall(15), 0);
    EXPECT_EQ(vx_armed(), 0u);
    EXPECT_EQ(platform::hooked_control_events(), 0u);
}

TEST(Interrupt, ControlEventRaisesFlagOnlyWhenArmed) {
    vx_resume();
    // Events arriving while nothing is armed are ignored.
    vx_control_event(0);
    vx_control_event(99);
    EXPECT_EQ(vx_interrupted(), 0);
    ASSERT_EQ(vx_install(21), 0);
    vx_control_event(0);
    EXPECT_EQ(vx_interrupted(), 0);
    vx_control_event(1);
    EXPECT_EQ(vx_interrupted(), 1);
    vx_uninstall(21);
    vx_resume();
}

TEST(Interrupt, HookedSignalChainsToIgnoreAndRestores) {
    struct sigaction ign = {}, before = {}, after = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ASSERT_EQ(sigaction(SIGQUIT, &ign, &before), 0);
    // A guard with an empty code list is accepted.
    vx_guard_t* g = vx_guard_create(nullptr, 0, 0);
    const int32_t sig = 21;
    vx_guard_t* q = vx_guard_create(&sig, 1, 0);
    ASSERT_NE(q, nullptr);
    raise(SIGQUIT);  // ignored by the chained handler, but the flag is raised
    EXPECT_EQ(vx_interrupted(), 1);
    vx_guard_destroy(q);
    ASSERT_EQ(sigaction(SIGQUIT, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    // With the guard gone, SIGQUIT reaches only SIG_IGN and the flag stays clear.
    vx_resume();
    raise(SIGQUIT);
    EXPECT_EQ(vx_interrupted(), 0);
    vx_guard_destroy(g);
    sigaction(SIGQUIT, &before, nullptr);
}

TEST(Interrupt, GuardRefusalsUndoEverything) {
    const int32_t bad[] = {2, 15, 7};
    // A list with one bad code fails as a whole: nothing stays armed and the latency keeps 100,
    // not the requested 50.
    EXPECT_EQ(vx_guard_create(bad, 3, 50), nullptr);
    EXPECT_EQ(vx_armed(), 0u);
    EXPECT_EQ(vx_latency(), 100u);
    const int32_t nine[9] = {2, 2, 2, 2, 2, 2, 2, 2, 2};
    // Nine codes are refused while eight copies of one code are accepted.
    EXPECT_EQ(vx_guard_create(nine, 9, 0), nullptr);
    EXPECT_EQ(vx_guard_create(nullptr, 1, 0), nullptr);
    vx_interrupt();
    // Creating a guard clears a pending interrupt and sets the latency until the guard is
    // destroyed.
    vx_guard_t* g = vx_guard_create(nine, 8, 7);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(vx_interrupted(), 0);
    EXPECT_EQ(vx_latency(), 7u);
    vx_guard_destroy(g);
    EXPECT_EQ(vx_armed(), 0u);
    EXPECT_EQ(vx_latency(), 100u);
    EXPECT_EQ(vx_set_latency(0), 100u);
}

namespace {
volatile sig_atomic_t g_replacement_calls = 0;
// Counts calls made from signal context through a sig_atomic_t.
void replacement(int) { g_replacement_calls = g_replacement_calls + 1; }
}  // namespace

TEST(Interrupt, InstallReArmsAHookSomeoneReplaced) {
    struct sigaction ign = {}, before = {}, repl = {}, now = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ASSERT_EQ(sigaction(SIGQUIT, &ign, &before), 0);
    const int32_t sig = 21;
    vx_guard_t* first = vx_guard_create(&sig, 1, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(platform::hooked_control_events(), 0x02u);
    // Someone (Python's signal.signal, say) replaces the guard's handler.
    repl.sa_handler = replacement;
    sigemptyset(&repl.sa_mask);
    ASSERT_EQ(sigaction(SIGQUIT, &repl, nullptr), 0);
    // hooked_control_events reports the handler actually installed, not what was armed.
    EXPECT_EQ(platform::hooked_control_events(), 0u);  // what is really installed
    vx_resume();
    raise(SIGQUIT);
    EXPECT_EQ(vx_interrupted(), 0);  // unarmed: only the replacement ran
    EXPECT_EQ(g_replacement_calls, 1);
    // A new guard for the same signal arms it again, chaining to the replacement.
    vx_guard_t* second = vx_guard_create(&sig, 1, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(platform::hooked_control_events(), 0x02u);
    raise(SIGQUIT);
    EXPECT_EQ(vx_interrupted(), 1);
    EXPECT_EQ(g_replacement_calls, 2);
    vx_guard_destroy(second);
    vx_guard_destroy(first);
    // Disarming puts the replacement back, not the handler it replaced.
    ASSERT_EQ(sigaction(SIGQUIT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, replacement);
    EXPECT_EQ(vx_armed(), 0u);
    vx_resume();
    sigaction(SIGQUIT, &before, nullptr);
}
