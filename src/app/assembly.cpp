#include "app/assembly.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>

#include "guard/guard.hpp"
#include "hooks/hooks.hpp"
#include "ide/ide.hpp"
#include "knowledge/knowledge.hpp"
#include "lib/lock_file.hpp"
#include "lib/log.hpp"
#include "lib/process.hpp"
#include "rirova/rirova.hpp"

namespace velmora {

void prepare_webkit_environment() {
    for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"})
        if (std::getenv(name) == nullptr) ::setenv(name, "1", 0);
}

void ignore_sigpipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {
// The first ending signal only writes its number here; the main loop reads it and ends the app the orderly
// way. A second one, while that end runs (or when the pipe is missing), ends the app at once.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_ending{false};

extern "C" void on_ending_signal(int sig) {
    if (!g_ending.exchange(true) && g_signal_pipe[1] >= 0) {
        const int saved = errno;
        const char c = static_cast<char>(sig);
        (void)!::write(g_signal_pipe[1], &c, 1); // write and errno: safe in a signal handler
        errno = saved;
        return;
    }
    proc::kill_running_programs(); // only atomics and kill: safe in a signal handler
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig); // delivered with the default action once the handler returns
}

gboolean on_signal_pipe(gint fd, GIOCondition, gpointer data) {
    char c = 0;
    while (::read(fd, &c, 1) > 0) {
    }
    auto* fn = static_cast<std::function<void()>*>(data);
    logf("⏹️ Signal {} empfangen: die App wird beendet", static_cast<int>(c));
    (*fn)();
    return G_SOURCE_CONTINUE;
}
} // namespace

void end_helpers_on_ending_signals() {
    if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_signal_pipe[0] = g_signal_pipe[1] = -1;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = on_ending_signal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

void watch_ending_signals(std::function<void()> end) {
    if (g_signal_pipe[0] < 0) return;
    // Lives as long as the process: the watch is never removed.
    auto* fn = new std::function<void()>(std::move(end));
    g_unix_fd_add(g_signal_pipe[0], G_IO_IN, on_signal_pipe, fn);
}

void register_managed_states(App& app) {
    auto& s = app.states();
    s.emplace<RirovaState>();
    s.emplace<GuardRails>(GuardRails::with_defaults());
    s.emplace<HookManager>(HookManager::with_defaults());
    s.emplace<IdeConnector>();
    s.emplace<KnowledgePool>(build_knowledge_pool());
}

namespace {
struct ConfigJob {
    std::optional<ShellConfiguration> config;
    std::string error;
};

void* build_config_thread(void* p) {
    auto* job = static_cast<ConfigJob*>(p);
    try {
        job->config = build_shell_configuration();
    } catch (const std::exception& e) {
        job->error = e.what();
    }
    return nullptr;
}
} // namespace

ShellConfiguration build_configuration_on_thread() {
    ConfigJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t t;
    int rc = pthread_create(&t, &attr, build_config_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        logf_err("Konfigurations-Thread konnte nicht gestartet werden: {}", rc);
        std::exit(101);
    }
    pthread_join(t, nullptr);
    if (!job.config) {
        logf_err("Konfiguration konnte nicht erstellt werden: {}", job.error);
        std::exit(101);
    }
    return std::move(*job.config);
}

void on_exit_event(App& app) {
    stop_turns_at_exit(app);
    proc::kill_running_programs();
    remove_lock_file();
    log_line("🔒 Lock-Datei aufgeräumt, App beendet.");
}

} // namespace velmora
