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
    auto queue = std::make_shared<ide::RequestQueue>();
    uint64_t attempt = 0;
    std::optional<IdeSender> previous;
    {
        auto g = connector->lock();
        g->port = port;
        previous = std::move(g->sender);
        g->sender.emplace(queue);
        attempt = ++g->attempt;
    }
    // The previous connection ends once no call waits on it any more.
    previous.reset();
    ide::start_ide_connection(connector, std::move(queue), port, attempt);
    co_await runtime::sleep(kConnectSettle);
    co_return status_json(*connector);
}

runtime::Task<Result<JsonReply>> ide_call(App& app, Args a) {
    auto connector = need_connector(app);
    // This call's own sender, held until its wait ends: the last one gone ends a replaced or
    // disconnected connection.
    std::optional<IdeSender> sender;
    std::chrono::milliseconds timeout{};
    {
        auto g = connector->lock();
        if (g->sender) sender = *g->sender;
        timeout = g->call_timeout;
    }
    if (!sender) co_return err("IDE nicht verbunden. Zuerst ide_connect aufrufen.");

    // Counted from the queueing: time in the queue while the handshake runs counts.
    auto answer = co_await until_called_within<ide::Answer>(
        timeout, err("IDE-Timeout (10s)"), [&](std::function<void(ide::Answer)> deliver) {
            ide::IdeRequest request{a.text("command"), a.get<json>("args"), ide::ReplyEnd(deliver)};
            if (!sender->queue().push(std::move(request))) deliver(err("Kanal geschlossen"));
        });
    sender.reset();
    co_return std::move(answer);
}

Result<json> ide_status(App& app, const Args&) { return status_json(*need_connector(app)); }

Result<json> ide_disconnect(App& app, const Args&) {
    auto connector = need_connector(app);
    std::optional<IdeSender> previous;
    {
        auto g = connector->lock();
        previous = std::move(g->sender);
        g->sender.reset();
        g->connected = false;
        // An attempt still under way no longer writes its outcome.
        ++g->attempt;
    }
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
