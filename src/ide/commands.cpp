// The IDE commands: ide_connect, ide_call, ide_status, ide_disconnect. Each holds the connector's mutex only
// for its few reads and writes, never across a wait; the waits hold no thread.
#include "ide/ide_internal.hpp"
#include "lib/async.hpp"

namespace velmora {

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kDefaultPort = 7890;
// How long ide_connect gives the attempt before it reports the state.
constexpr auto kConnectSettle = 400ms;

std::shared_ptr<Managed<IdeConnector>> need_connector(App& app) {
    auto c = app.state<IdeConnector>();
    // Registered by the assembly before any command can run.
    if (!c) throw CommandError("IDE-Connector nicht verfügbar");
    return c;
}

json status_json(Managed<IdeConnector>& connector) {
    auto g = connector.lock();
    json out = json::object();
    out["connected"] = g->connected;
    out["port"] = g->port;
    out["last_error"] = g->last_error ? json(*g->last_error) : json(nullptr);
    return out;
}

runtime::Task<Result<JsonReply>> ide_connect(App& app, Args a) {
    const uint16_t port = a.opt<uint16_t>("port").value_or(kDefaultPort);
    auto connector = need_connector(app);
    auto link = std::make_shared<ide::Link>();
    uint64_t attempt = 0;
    std::shared_ptr<ide::Link> previous;
    {
        auto g = connector->lock();
        g->port = port;
        previous = std::exchange(g->link, link);
        attempt = ++g->attempt;
        // The status speaks of this attempt from here on: not connected, and no error yet.
        g->connected = false;
        g->last_error.reset();
    }
    // The previous connection closes now; calls still waiting on it learn why.
    if (previous) previous->end(ide::kReplaced);
    ide::start_ide_connection(connector, std::move(link), port, attempt);
    co_await runtime::sleep(kConnectSettle);
    co_return status_json(*connector);
}

runtime::Task<Result<JsonReply>> ide_call(App& app, Args a) {
    auto connector = need_connector(app);
    std::shared_ptr<ide::Link> link;
    std::chrono::milliseconds timeout{};
    {
        auto g = connector->lock();
        link = g->link;
        timeout = g->call_timeout;
    }
    if (!link) co_return err("IDE nicht verbunden. Zuerst ide_connect aufrufen.");

    // Counted from the queueing: time in the queue while the handshake runs counts.
    const auto queue_request = [&](std::function<void(ide::Answer)> deliver) {
        link->push(ide::IdeRequest{a.text("command"), a.get<json>("args"), ide::ReplyEnd(std::move(deliver))});
    };
    ide::Answer timed_out = err("IDE-Timeout (10s)");
    co_return co_await until_called_within<ide::Answer>(timeout, std::move(timed_out), queue_request);
}

Result<json> ide_status(App& app, const Args&) { return status_json(*need_connector(app)); }

Result<json> ide_disconnect(App& app, const Args&) {
    auto connector = need_connector(app);
    std::shared_ptr<ide::Link> previous;
    {
        auto g = connector->lock();
        previous = std::move(g->link);
        g->connected = false;
        // An attempt still under way no longer writes its outcome.
        ++g->attempt;
    }
    // The socket closes now, and every call that waits on it ends with the reason.
    if (previous) previous->end(ide::kDisconnected);
    return json(nullptr);
}

} // namespace

void register_ide_commands(Registry& reg) {
    reg.add_async("ide_connect", {arg::opt_u16("port")}, ide_connect);
    reg.add_async("ide_call", {arg::text("command"), arg::value("args")}, ide_call);
    reg.add("ide_status", {}, ide_status);
    reg.add("ide_disconnect", {}, ide_disconnect);
}

} // namespace velmora
