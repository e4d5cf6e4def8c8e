#pragma once
#include <string>

namespace velmora::shell {

// The start script injected into the app's own pages: window.__VELMORA__ (invoke, listen, unlisten, ready,
// emit, openUrl, label) and the link opener. `key` is this run's invocation key.
std::string page_script(const std::string& key, const std::string& label);

} // namespace velmora::shell
