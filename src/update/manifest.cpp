// The update manifest, the version rule and the update check.
#include <set>

#include "lib/strict_json.hpp"
#include "lib/text.hpp"
#include "update/http.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"

namespace velmora::update {

namespace {

// Fetches the update manifest, decodes it and builds the reply that says whether a newer build
// exists. check_for_update loads the settings, collects the body in a bounded buffer through
// http_get's callbacks, hands it to parse_update_manifest, compares the version and picks the file
// for the kind of installation. Failures take two routes: settings, network and HTTP trouble
// become a normal reply with `available` false and the reason as release notes, whereas an
// oversized or malformed manifest is returned as an error. The readers of single members throw
// ReadError, which parse_update_manifest turns into its error result.
constexpr std::string_view kManifestMembers[] = {"version",         "released_at",   "notes",
                                                 "filename",        "sha256",        "binary_filename",
                                                 "binary_sha256",   "bundle_filename", "bundle_sha256"};

bool is_manifest_member(std::string_view k) {
    for (auto m : kManifestMembers)
        if (m == k) return true;
    return false;
}

// The first manifest member that the top-level object names twice. The strict reader only says that some
// key repeats, so the keys of the top level are walked once more.
std::optional<std::string> repeated_member(std::string_view body) {
    // A SAX handler sees each key as it is read, whereas a parsed object holds just one entry per
    // key. The value callbacks return true merely to keep the parse going.
    struct Keys : nlohmann::json_sax<json> {
        int depth = 0;
        std::set<std::string> seen;
        std::optional<std::string> repeated;
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return ++depth, true; }
        bool end_object() override { return --depth, true; }
        bool start_array(std::size_t) override { return ++depth, true; }
        bool end_array() override { return --depth, true; }
        bool key(string_t& k) override {
            // Depth is 1 only for keys of the outermost object. In
            // {"version":"a","x":{"version":"b"}} the second "version" is met at depth 2 and
            // ignored; at depth 1 its insert into `seen` would fail and it would be reported. The
            // first repeat is kept, and unknown keys do not enter the set.
            if (depth == 1 && !repeated && is_manifest_member(k) && !seen.insert(k).second) repeated = k;
            return true;
        }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
            return false;
        }
    } keys;
    json::sax_parse(body.begin(), body.end(), &keys, json::input_format_t::json, false);
    return keys.repeated;
}

// Null counts as a wrong type here, not as missing, unlike in optional_text. The text of the
// ReadError becomes the reason parse_update_manifest returns.
std::string required_text(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw ReadError(fmt::format("missing field `{}`", key));
    if (!it->is_string()) throw ReadError(json_reason::invalid_type(*it, "a string"));
    return it->get<std::string>();
}

// Absent and null both give nullopt, so callers cannot tell them apart; any other value that is
// not a text rejects the whole manifest.
std::optional<std::string> optional_text(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw ReadError(json_reason::invalid_type(*it, "a string"));
    return it->get<std::string>();
}

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Release notes longer than the dialog can sensibly show are cut at a character boundary, marked with "…".
std::optional<std::string> shown_notes(const std::optional<std::string>& notes) {
    // The mark is added after the cut, so the result can exceed the limit by the three UTF-8 bytes
    // of "…": at most 65536 + 3 = 65539 bytes.
    if (!notes || notes->size() <= kMaxReleaseNotesBytes) return notes;
    return std::string(cut_at_char_boundary(*notes, kMaxReleaseNotesBytes)) + "…";
}

json update_info(bool available, const json& latest, const json& notes, const json& download_url,
                 const json& sha256, const json& bundle_url, const json& bundle_sha256) {
    // Each reply carries the same nine keys, with null for what is unknown, so a reader need not
    // test whether a key is there. The size is null in each case because the manifest has no
    // member for it.
    json r = json::object();
    r["available"] = available;
    r["current_version"] = kCurrentVersion;
    r["latest_version"] = latest;
    r["release_notes"] = notes;
    r["download_url"] = download_url;
    r["download_size"] = nullptr;
    r["sha256"] = sha256;
    r["bundle_url"] = bundle_url;
    r["bundle_sha256"] = bundle_sha256;
    return r;
}

// The reason travels in release_notes. latest_version is null, which sets a failed check apart
// from one that found nothing newer.
json failed_check(const std::string& message) {
    return update_info(false, nullptr, message, nullptr, nullptr, nullptr, nullptr);
}

} // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view body) {
    auto parsed = strict_json::parse(body);
    if (!parsed) return err(parsed.error());
    const json& v = parsed->value;
    if (!v.is_object()) return err(json_reason::invalid_type(v, "struct UpdateManifest"));
    // A repeated manifest member is refused by name. When only unknown keys repeat,
    // repeated_member finds none and the manifest is accepted.
    if (parsed->has_duplicate_key_at_top())
        if (auto k = repeated_member(body)) return err(fmt::format("duplicate field `{}`", *k));
    try {
        UpdateManifest m;
        m.version = required_text(v, "version");
        m.released_at = optional_text(v, "released_at");
        m.notes = optional_text(v, "notes");
        m.filename = required_text(v, "filename");
        m.sha256 = required_text(v, "sha256");
        m.binary_filename = optional_text(v, "binary_filename");
        m.binary_sha256 = optional_text(v, "binary_sha256");
        m.bundle_filename = optional_text(v, "bundle_filename");
        m.bundle_sha256 = optional_text(v, "bundle_sha256");
        return m;
    } catch (const ReadError& e) {
        return err(e.what());
    }
}

// With date and time at fixed width, byte order equals time order: "20260421-1055" and
// "20260421-0900" first differ at the tenth character, '1' > '0', so the former is newer. An equal
// or empty version is not newer, and any other character, such as the "v" in "v2026", makes the
// answer false.
bool is_newer_version(std::string_view version, std::string_view current) {
    for (char c : version)
        if (!((c >= '0' && c <= '9') || c == '-')) return false;
    return version > current;
}

runtime::Task<Result<JsonReply>> check_for_update() {
    auto settings = load_update_settings();
    if (!settings) co_return failed_check("Update-Check nicht möglich: " + settings.error());
    const std::string base = release_base_url(*settings);

    // The server is not trusted with the memory: the manifest is read only up to its limit.
    std::string body;
    bool too_large = false;
    // Named first: GCC 12 destroys a closure or a brace-initialised aggregate that is a temporary of a co_await's
    // expression twice, a use after free where it owns something (see until_called in lib/async.hpp).
    HttpGet req = server_request(*settings, base + "update.json", true, transfer_limits().manifest);
    // A status outside 2xx ends the transfer before the body; the status still reaches `out` and
    // is reported below. An announced length over the limit ends it too, and when no length is
    // announced on_body alone enforces the limit.
    OnResponse on_response = [&](long status, std::optional<uint64_t> length) {
        if (status < 200 || status > 299) return false;
        too_large = length && *length > kMaxManifestBytes;
        return !too_large;
    };
    OnBody on_body = [&](std::string_view piece) {
        // Tested before appending, so `body` never grows past the limit: with 1048000 bytes held,
        // a piece of 1000 gives 1049000 > 1048576 and is dropped.
        too_large = body.size() + piece.size() > kMaxManifestBytes;
        if (!too_large) body.append(piece);
        return !too_large;
    };
    auto out = co_await http_get(std::move(req), on_response, on_body);
    // The order of these tests matters: a transfer ended by a callback is not completed either, so
    // status and size are judged first, or a refusal made here would be reported as a network
    // failure.
    if (!out.responded) co_return failed_check("Update-Check fehlgeschlagen (Netzwerk): " + out.error);
    if (out.status < 200 || out.status > 299)
        co_return failed_check(fmt::format("Update-Check fehlgeschlagen (HTTP {}). Token konfiguriert: {}",
                                        status_text(out.status), settings->token.empty() ? "false" : "true"));
    if (too_large)
        co_return err(
            fmt::format("Manifest-JSON-Fehler: das Manifest ist größer als {} Bytes", kMaxManifestBytes));
    // A body that did not arrive whole (a time-out, a broken connection) failed on the network, not as JSON.
    if (!out.completed) co_return failed_check("Update-Check fehlgeschlagen (Netzwerk): " + out.error);
    auto manifest = parse_update_manifest(body);
    if (!manifest) co_return err("Manifest-JSON-Fehler: " + manifest.error());
    const UpdateManifest& m = *manifest;

    const bool available = is_newer_version(m.version);
    // Both binary members must be present before they are dereferenced below. The version found is
    // still reported, though no download is offered.
    if (is_nix_wrapper_mode() && (!m.binary_filename || !m.binary_sha256))
        co_return update_info(false, m.version,
                           "Update vorhanden, aber das Manifest enthält kein Binary für den Nix-Wrapper-Modus. "
                           "Bitte manuell neu bauen.",
                           nullptr, nullptr, nullptr, nullptr);
    const bool nix = is_nix_wrapper_mode();
    const std::string& file = nix ? *m.binary_filename : m.filename;
    const std::string& digest = nix ? *m.binary_sha256 : m.sha256;
    json bundle_url = nullptr, bundle_sha256 = nullptr;
    // The bundle's address and digest go out as a pair or not at all.
    if (is_nix_wrapper_mode() && m.bundle_filename && m.bundle_sha256) {
        bundle_url = base + *m.bundle_filename;
        bundle_sha256 = *m.bundle_sha256;
    }
    // Address and digest are filled in even when the version is not newer, so a reader must go by
    // `available`.
    co_return update_info(available, m.version, text_or_null(shown_notes(m.notes)), base + file, digest,
                       bundle_url, bundle_sha256);
}

} // namespace velmora::update
