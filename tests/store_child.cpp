// A small program for the store tests that need a real process of their own: it runs the store's set-up
// step exactly as the application does (data directory from XDG_DATA_HOME / HOME, stop texts, exit status)
// and then invokes commands through the real dispatcher.
//
//   velmora_store_child run CMD ARGS_JSON [CMD ARGS_JSON ...]   prints "ok <json>" or "err <text>" per command
//   velmora_store_child save-loop SESSION_ID                    saves messages until killed; prints
//                                                               "saved <id>" after each answered save
#include <cstdio>
#include <cstring>
#include <string>

#include "db/store_setup.hpp"
#include "fake_app.hpp"
#include "app/commands.hpp"

using namespace velmora;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    testing::FakeApp app;
    Registry reg;
    register_all_commands(reg);
    setup_database(app); // exits with the stop text on failure

    const std::string mode = argv[1];
    if (mode == "run") {
        for (int i = 2; i + 1 < argc; i += 2) {
            auto r = testing::invoke(reg, app, argv[i], json::parse(argv[i + 1]));
            if (r.ok)
                std::printf("ok %s\n", r.value.dump().c_str());
            else
                std::printf("err %s\n", r.value.get<std::string>().c_str());
            std::fflush(stdout);
        }
        return 0;
    }
    if (mode == "save-loop" && argc == 3) {
        for (long i = 0;; ++i) {
            const std::string id = "m" + std::to_string(i);
            json msg = {{"id", id},
                        {"session_id", argv[2]},
                        {"role", "user"},
                        {"content", std::string(200, 'x') + id},
                        {"timestamp", "2026-01-01T00:00:00.000Z"}};
            auto r = testing::invoke(reg, app, "save_message", {{"message", msg}});
            if (!r.ok) {
                std::printf("err %s\n", r.value.dump().c_str());
                return 1;
            }
            std::printf("saved %s\n", id.c_str());
            std::fflush(stdout);
        }
    }
    return 2;
}
