// The updater's commands.
#include "update/update.hpp"
#include "update/update_internal.hpp"

namespace velmora {

void register_update_commands(Registry& reg) {
    reg.add_main_thread("get_current_version", {},
                        [](App&, const Args&) -> Result<json> { return json(kCurrentVersion); });
    // HTTPS transfers wait on the update lane and the bundle's npm as a child program: no thread waits.
    reg.add_async("check_for_update", {}, [](App&, Args) { return update::check_for_update(); });
    reg.add_async("download_update", {arg::text("downloadUrl"), arg::text("expectedSha256")},
            [](App& app, Args a) {
                return update::download_update(app, a.text("downloadUrl"), a.text("expectedSha256"));
            });
    reg.add_async("apply_update", {arg::text("updatePath")}, [](App& app, Args a) {
        return update::apply_update(app, a.text("updatePath"));
    });
    reg.add_async("apply_bundle_update", {arg::text("bundleUrl"), arg::text("expectedSha256")},
            [](App& app, Args a) {
                return update::apply_bundle_update(app, a.text("bundleUrl"), a.text("expectedSha256"));
            });
}

} // namespace velmora
