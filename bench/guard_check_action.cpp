// check_action with 1,000 permissions: per-call p50/p99 through the command layer (dispatcher, argument
// reading, the pool for blocking calls, GuardRails lock), beside the bare check on the same state and a
// no-op command through the same layer (on the task lane and on the blocking lane), all measured in this
// run. Then the bare check on long lines of several shapes at
// two lengths, per KiB, without rules and with two rules that must look at every command and path of the
// line, beside lower-casing the same line (the first step of every check) as the floor: the cost per KiB
// stays flat when the check is linear in the line's length.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "db/database.hpp"
#include "fake_app.hpp"
#include "guard/guard.hpp"
#include "lib/text.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double p50_us, p99_us;
};

template <class F> Figures measure(int n, F&& f) {
    std::vector<double> us;
    us.reserve(n);
    for (int i = 0; i < n / 10; ++i) f(); // warm-up
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

void print(const char* what, Figures f) { std::printf("%-58s p50 %9.2f us   p99 %9.2f us\n", what, f.p50_us, f.p99_us); }

std::string repeat(const std::string& piece, size_t bytes) {
    std::string s;
    while (s.size() < bytes)
        s += piece;
    return s;
}

// Median of a few runs of f, in microseconds.
template <class F> double median_us(int n, F&& f) {
    return measure(n, std::forward<F>(f)).p50_us;
}

void long_lines(const GuardRails& rails, const GuardRails& ruled) {
    struct Shape {
        const char* name;
        std::string piece, tail;
    };
    const Shape shapes[] = {
        {"runner chain", "env A=1 nice -n 1 nohup timeout 5 ", "rm -rf build"},
        {"rm words with --", "rm -r -- ", "build"},
        {"compound line", "ls -la; git status && ", "rm -rf build"},
        {"quoted words", "echo 'a b' \"c;d\" ", "x"},
        {"find actions", "find . -exec rm {} \\; -delete ", "x"},
        {"eval chain (depth bounded)", "eval ", "ls -la"},
        {"nested substitutions", "echo \"$(echo 'x y' $(sh -c 'ls' ", "x"},
        {"redirections", "ls -la > out 2>&1 >> ~/.x <in ", "x"},
        {"variables and braces", "X=abc; $X ${X} {a,b} rm${IFS}x ", "x"},
        {"echo into a shell", "echo 'ls -la' | sh; ", "x"},
        {"interpreter one-liners", "python3 -c 'os.system(\"ls\")'; ", "x"},
        {"paths through ..", "cat src/../a ../x/./y ~/z ", "x"},
        {"git options and sed, awk", "git -C . -c a.b=c status; sed -e 's/a/b/w out' f; awk '{print}' f; ",
         "x"},
    };
    std::printf(
        "\nbare check_action on long lines, per KiB, without rules and with an allow and a deny rule that "
        "cover nothing (floor: lower-casing the line)\n");
    for (const auto& shape : shapes) {
        for (size_t kib : {16, 256}) {
            const std::string line = repeat(shape.piece, kib * 1024) + shape.tail;
            const int runs = kib == 16 ? 40 : 6;
            const double check = median_us(runs, [&] { check_action(rails, "Bash", line, std::nullopt); });
            const double with_rules =
                median_us(runs, [&] { check_action(ruled, "Bash", line, std::nullopt); });
            const double floor = median_us(runs, [&] {
                volatile auto n = unicode_lower(line).size();
                (void)n;
            });
            const double per_kib = 1024.0 / static_cast<double>(line.size());
            const auto risk = check_action(rails, "Bash", line, std::nullopt).at("risk").get<std::string>();
            std::printf(
                "%-30s %4zu KiB: %9.1f us/KiB   with rules %9.1f us/KiB   floor %7.2f us/KiB   (%s)\n",
                shape.name, kib, check * per_kib, with_rules * per_kib, floor * per_kib, risk.c_str());
        }
    }
}

} // namespace

int main() {
    constexpr int kPermissions = 1000;
    constexpr int kCalls = 20000;

    testing::FakeApp app;
    auto rails = app.states().emplace<GuardRails>(GuardRails::with_defaults());
    {
        auto g = rails->lock();
        for (int i = 0; i < kPermissions; ++i) {
            Permission p;
            p.id = "perm-" + std::to_string(i);
            // A mix of the wildcard forms; none of them covers the commands below except the last one.
            switch (i % 4) {
            case 0: p.pattern = "npm run script-" + std::to_string(i) + " *"; break;
            case 1: p.pattern = "*.ext" + std::to_string(i); break;
            case 2: p.pattern = "exact command " + std::to_string(i); break;
            default: p.pattern = "cargo b" + std::to_string(i) + "*"; p.tool = "Bash"; break;
            }
            (i % 2 ? g->session_permissions : g->permanent_permissions).push_back(p);
        }
        Permission last;
        last.id = "perm-last";
        last.pattern = "git push *";
        g->permanent_permissions.push_back(last);
    }

    Registry reg;
    register_guard_commands(reg);
    reg.add("noop", {arg::text("tool"), arg::text("command"), arg::opt_text("path")},
            [](App&, const Args&) -> Result<json> { return json(nullptr); });
    // check_action asks the file system, so it runs on the pool for blocking calls: its floor is there too.
    reg.add_blocking("noop_blocking", {arg::text("tool"), arg::text("command"), arg::opt_text("path")},
                     [](App&, const Args&) -> Result<json> { return json(nullptr); });

    const json open_args = {{"tool", "Bash"}, {"command", "python3 scripts/build.py --release"}, {"path", nullptr}};
    const json last_args = {{"tool", "Bash"}, {"command", "git push origin main"}};

    std::printf("check_action, %d permissions, %d calls each\n", kPermissions + 1, kCalls);
    print("floor: no-op command through the command layer",
          measure(kCalls, [&] { testing::invoke(reg, app, "noop", open_args); }));
    print("floor: no-op command on the blocking lane",
          measure(kCalls, [&] { testing::invoke(reg, app, "noop_blocking", open_args); }));
    print("command layer: no rule covers (all rules scanned)",
          measure(kCalls, [&] { testing::invoke(reg, app, "check_action", open_args); }));
    print("command layer: the last rule covers",
          measure(kCalls, [&] { testing::invoke(reg, app, "check_action", last_args); }));
    {
        auto g = rails->lock();
        const std::string tool = "Bash", cmd = "python3 scripts/build.py --release", cmd2 = "git push origin main";
        print("bare check_action: no rule covers", measure(kCalls, [&] { check_action(*g, tool, cmd, std::nullopt); }));
        print("bare check_action: the last rule covers",
              measure(kCalls, [&] { check_action(*g, tool, cmd2, std::nullopt); }));
        volatile bool sink = false;
        print("bare matches_pattern over all rules", measure(kCalls, [&] {
                  bool any = false;
                  for (const auto* list : {&g->session_permissions, &g->permanent_permissions})
                      for (const auto& p : *list) any |= matches_pattern(p.pattern, cmd);
                  sink = any;
              }));
    }
    GuardRails ruled = GuardRails::with_defaults();
    Permission allow, deny;
    allow.id = "allow";
    allow.pattern = "*--version";
    deny.id = "deny";
    deny.pattern = "shutdown *";
    deny.action = PermissionAction::Deny;
    ruled.permanent_permissions = {allow, deny};
    long_lines(GuardRails::with_defaults(), ruled);
    return 0;
}
