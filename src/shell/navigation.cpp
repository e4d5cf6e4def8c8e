/*
 * Decides what happens when a view wants to navigate or open a window. The signal handler asks
 * decide_navigation for a verdict and then loads the target, passes it to open_external or drops
 * it.
 */
#include "shell/navigation.hpp"

#include <fmt/format.h>

#include "lib/links.hpp"
#include "lib/log.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "shell/gobject_ptr.hpp"

namespace velmora::shell {

namespace {
// FALSE leaves other decisions, such as those on responses, to WebKit's default handling; TRUE
// says the decision was made here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer own_page) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    switch (decide_navigation(target, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                              static_cast<const char*>(own_page))) {
    case NavigationVerdict::Allow:
        webkit_policy_decision_use(decision);
        return TRUE;
    case NavigationVerdict::OpenExternal:
        webkit_policy_decision_ignore(decision);
        if (auto r = open_external(target); !r) log_err_line(r.error());
        return TRUE;
    case NavigationVerdict::Refuse:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return TRUE;
}

// Returning null means that WebKit gets no new view for a page's request to open one.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
} // namespace

void connect_navigation_policy(WebKitWebView* view, const std::string& own_page) {
    // The handler gets its own copy of own_page, freed with the signal connection, so the caller's
    // string need not outlive this call.
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), g_strdup(own_page.c_str()),
                          [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

Result<void> open_external(const std::string& given) {
    if (!is_openable_link(given)) return err(fmt::format("Adresse wird nicht geöffnet: {}", shown(given)));
    // A mail program may send a file named in the address along with the mail.
    const std::string url = address_to_open(given);
    GError* e = nullptr;
    // The program that opens the link gets the app's environment without the app's secrets.
    GObjectPtr<GAppLaunchContext> launch(g_app_launch_context_new());
    // Removes the variables from the launch context only; the app's own environment stays
    // unchanged.
    for (const auto& secret : proc::app_secret_variables())
        g_app_launch_context_unsetenv(launch.get(), secret.c_str());
    if (!g_app_info_launch_default_for_uri(url.c_str(), launch.get(), &e)) {
        // The guard owns the error until the return, so its message is still valid while the text
        // is built.
        GErrorPtr guard(e);
        return err(fmt::format("Adresse konnte nicht geöffnet werden: {}", shown(e ? e->message : url)));
    }
    return {};
}

} // namespace velmora::shell
