#include "app/assembly.hpp"

#include <pthread.h>
#include <signal.h>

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
extern "C" void on_ending_signal(int sig) {
    proc::kill_running_programs(); // only atomics and kill: safe in a signal handler
    ::raise(sig);                  // delivered with the default action once the handler returns
}
} // namespace

void end_helpers_on_ending_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = on_ending_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        ::sigaction(sig, &sa, nullptr);
    }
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
