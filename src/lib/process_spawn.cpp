// Starting a program: pipes, file actions, signal dispositions, its process group and its environment
// without the app's secrets; and replacing this process with another program.
#include "lib/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "lib/secrets.hpp"

extern char** environ;

namespace velmora::proc {

namespace {

// A write to a bridge that has gone must come back as EPIPE, not end the whole application.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
    Fd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&fa_);
    }
    posix_spawn_file_actions_t* get() { return &fa_; }
    bool ok() const { return ok_; }

private:
    posix_spawn_file_actions_t fa_;
    bool ok_ = false;
};

class SpawnAttr {
public:
    SpawnAttr() { ok_ = posix_spawnattr_init(&a_) == 0; }
    ~SpawnAttr() {
        if (ok_) posix_spawnattr_destroy(&a_);
    }
    posix_spawnattr_t* get() { return &a_; }
    bool ok() const { return ok_; }

private:
    posix_spawnattr_t a_;
    bool ok_ = false;
};

} // namespace

const std::vector<std::string>& app_secret_variables() { return secrets::names(); }

Result<Child> spawn(const SpawnOptions& opts) {
    ignore_sigpipe_once();
    std::optional<Pipe> in, out, errp;
    if (opts.pipe_stdin) {
        auto p = make_pipe();
        if (!p) return err(p.error());
        in = std::move(*p);
    }
    if (opts.pipe_stdout) {
        auto p = make_pipe();
        if (!p) return err(p.error());
        out = std::move(*p);
    }
    if (opts.pipe_stderr) {
        auto p = make_pipe();
        if (!p) return err(p.error());
        errp = std::move(*p);
    }

    FileActions fa;
    SpawnAttr attr;
    if (!fa.ok() || !attr.ok()) return err(os_error_text(ENOMEM));
    int rc = 0;
    // dup2 clears close-on-exec on the target, so only these three reach the child.
    if (in) rc |= posix_spawn_file_actions_adddup2(fa.get(), in->read.get(), 0);
    else if (opts.null_stdin) rc |= posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    if (out) rc |= posix_spawn_file_actions_adddup2(fa.get(), out->write.get(), 1);
    else if (opts.null_stdout) rc |= posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    if (errp) rc |= posix_spawn_file_actions_adddup2(fa.get(), errp->write.get(), 2);
    else if (opts.null_stderr) rc |= posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    // Descriptors the parent opened without close-on-exec (other libraries' files) stay out of the child.
    rc |= posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    if (opts.cwd) rc |= posix_spawn_file_actions_addchdir_np(fa.get(), opts.cwd->c_str());
    // The parent ignores SIGPIPE; the child starts with default dispositions and an empty mask.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    rc |= posix_spawnattr_setsigdefault(attr.get(), &defaults);
    rc |= posix_spawnattr_setsigmask(attr.get(), &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (opts.own_process_group) {
        rc |= posix_spawnattr_setpgroup(attr.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    rc |= posix_spawnattr_setflags(attr.get(), flags);
    if (rc != 0) return err(os_error_text(EINVAL));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(opts.program.c_str()));
    for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The inherited environment with the requested changes, without the app's secrets: a child (the agent's
    // bridge above all) could otherwise print them. The program is still found through the app's PATH.
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const auto& c : opts.env) dropped = dropped || c.name == name;
        for (const auto& secret : app_secret_variables()) dropped = dropped || secret == name;
        if (!dropped) env_store.emplace_back(entry);
    }
    for (const auto& c : opts.env)
        if (c.value) env_store.push_back(c.name + "=" + *c.value);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** child_env = envp.data();

    pid_t pid = -1;
    int e = posix_spawnp(&pid, opts.program.c_str(), fa.get(), attr.get(), argv.data(), child_env);
    if (e != 0) return err(os_error_text(e));

    Child c;
    c.pid = pid;
    if (in) {
        int fl = ::fcntl(in->write.get(), F_GETFL);
        if (fl >= 0) ::fcntl(in->write.get(), F_SETFL, fl | O_NONBLOCK);
        c.stdin_fd = std::move(in->write);
    }
    if (out) c.stdout_fd = std::move(out->read);
    if (errp) c.stderr_fd = std::move(errp->read);
    // The child's ends close here, so the parent sees the end of the streams when the child ends.
    return c;
}

std::string replace_process(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The secrets left the environment at start; the new program needs them as this one had them.
    std::vector<std::string> given;
    for (const auto& [name, value] : secrets::taken()) given.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& g : given) envp.push_back(g.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    ::execvpe(program.c_str(), argv.data(), envp.data());
    return os_error_text(errno);
}

} // namespace velmora::proc
