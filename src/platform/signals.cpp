#include "platform/signals.hpp"

#include <atomic>
#include <csignal>
#include <cstring>

namespace vx::platform {
namespace {

struct Hook {
    int signo;
    unsigned event;
    bool hooked;
    struct sigaction previous;
};

Hook g_hooks[] = {
    {SIGINT, 0, false, {}},
    {SIGQUIT, 1, false, {}},
    {SIGHUP, 2, false, {}},
    {SIGTERM, 6, false, {}},
};

std::atomic_uintptr_t g_callback{0};

void on_signal(int signo, siginfo_t* info, void* context) {
    for (Hook& h : g_hooks) {
        if (h.signo != signo) continue;
        if (auto cb = reinterpret_cast<control_callback_t>(g_callback.load())) cb(h.event);
        const struct sigaction& prev = h.previous;
        if (prev.sa_flags & SA_SIGINFO) {
            if (prev.sa_sigaction != nullptr) prev.sa_sigaction(signo, info, context);
        } else if (prev.sa_handler == SIG_DFL) {
            // The default action (termination for all four): put it back and
            // let the pending signal take effect once this handler returns.
            struct sigaction dfl;
            std::memset(&dfl, 0, sizeof dfl);
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            sigaction(signo, &dfl, nullptr);
            raise(signo);
        } else if (prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
            prev.sa_handler(signo);
        }
        return;
    }
}

bool is_ours(const struct sigaction& sa) {
    return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == on_signal;
}

// Whether our handler is the one installed for the hook's signal now.
bool installed(const Hook& h) {
    struct sigaction now;
    return sigaction(h.signo, nullptr, &now) == 0 && is_ours(now);
}

int hook(Hook& h) {
    struct sigaction prev;
    if (sigaction(h.signo, nullptr, &prev) != 0) return -1;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    // Keep the interrupted-call behaviour of the handler we replace, so
    // Python still sees EINTR and runs its own handlers promptly.
    sa.sa_flags = SA_SIGINFO | (prev.sa_flags & (SA_RESTART | SA_ONSTACK));
    sa.sa_mask = prev.sa_mask;
    h.previous = prev;
    if (sigaction(h.signo, &sa, nullptr) != 0) return -1;
    h.hooked = true;
    return 0;
}

void unhook(Hook& h) {
    struct sigaction now;
    if (sigaction(h.signo, nullptr, &now) == 0 && is_ours(now))
        sigaction(h.signo, &h.previous, nullptr);
    h.hooked = false;
}

}  // namespace

int set_control_events(uint32_t events, control_callback_t callback) {
    g_callback.store(reinterpret_cast<uintptr_t>(callback));
    bool fresh[sizeof g_hooks / sizeof g_hooks[0]] = {};
    size_t i = 0;
    for (Hook& h : g_hooks) {
        const bool want = (events >> h.event) & 1u;
        // A hook someone has since replaced (Python's signal.signal, say) is
        // no hook: install ours again in front of the replacement.
        if (want && h.hooked && !installed(h)) h.hooked = false;
        if (want && !h.hooked) {
            if (hook(h) != 0) {
                for (size_t j = 0; j < i; ++j)
                    if (fresh[j]) unhook(g_hooks[j]);
                return -1;
            }
            fresh[i] = true;
        }
        ++i;
    }
    for (Hook& h : g_hooks)
        if (h.hooked && !((events >> h.event) & 1u)) unhook(h);
    return 0;
}

uint32_t hooked_control_events() {
    uint32_t m = 0;
    for (const Hook& h : g_hooks)
        if (h.hooked && installed(h)) m |= 1u << h.event;
    return m;
}

}  // namespace vx::platform
