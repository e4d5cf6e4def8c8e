// Reading JSON objects: the app's readers on objects of 1,000, 10,000 and 60,000 keys beside a floor of
// nlohmann::json (members in a std::map) parsing the same text, and the type the app used before
// (nlohmann::ordered_json, a search per key) for comparison. Then the common small objects: replies of a few
// keys built and written, and small records read, with the app's type beside ordered_json.
//
//   bench_json_read [--quick]   --quick leaves out ordered_json at 60,000 keys (several seconds)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/json.hpp"
#include "lib/json_text.hpp"
#include "lib/record.hpp"
#include "lib/strict_json.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

template <class F> double median_ms(int reps, F&& f) {
    std::vector<double> v;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        f();
        v.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Names in no sorted order, as a page or a peer might send them.
std::string object_text(int n) {
    std::string t = "{";
    for (int i = 0; i < n; ++i)
        t += fmt::format("\"key{}\":{},", (i * 7919) % n, i);
    t.back() = '}';
    return t;
}

volatile size_t g_sink = 0;

void large_objects(bool quick) {
    std::printf("Reading one object (median; floor = nlohmann::json, members in a std::map)\n");
    for (int n : {1000, 10000, 60000}) {
        const std::string text = object_text(n);
        const int reps = n >= 60000 ? 5 : 21;
        const double floor = median_ms(reps, [&] { g_sink = g_sink + nlohmann::json::parse(text).size(); });
        const double dom = median_ms(reps, [&] { g_sink = g_sink + json::parse(text).size(); });
        const double strict =
            median_ms(reps, [&] { g_sink = g_sink + strict_json::parse(text)->value.size(); });
        const double both = median_ms(reps, [&] {
            g_sink = g_sink + strict_json::parse(text, strict_json::RepeatedKeys::KeepBoth)->value.size();
        });
        std::string before = "(left out)";
        if (!quick || n < 60000) {
            const double ordered = median_ms(
                n >= 60000 ? 1 : 5, [&] { g_sink = g_sink + nlohmann::ordered_json::parse(text).size(); });
            before = fmt::format("{:9.2f} ms ({:.1f}x)", ordered, ordered / floor);
        }
        std::printf("  %6d keys, %7zu bytes: json::parse %8.2f ms (%.2fx)   strict %8.2f ms (%.2fx)   "
                    "strict KeepBoth %8.2f ms (%.2fx)   floor %8.2f ms   ordered_json before %s\n",
                    n, text.size(), dom, dom / floor, strict, strict / floor, both, both / floor, floor,
                    before.c_str());
    }
}

// A reply of a few keys as the handlers build it (member by member) and write it for the page.
template <class J> std::string small_reply(int i) {
    J r = J::object();
    r["available"] = (i & 1) != 0;
    r["current_version"] = "20260421-1055";
    r["latest_version"] = nullptr;
    r["release_notes"] = "Keine Updates";
    r["download_url"] = nullptr;
    r["download_size"] = i;
    r["sha256"] = nullptr;
    r["bundle_url"] = nullptr;
    return r.dump();
}

// A reply object of n keys built member by member, then a lookup of every key.
template <class J> size_t built_object(int n, const std::vector<std::string>& names) {
    J r = J::object();
    for (int k = 0; k < n; ++k)
        r[names[static_cast<size_t>(k)]] = k;
    size_t found = 0;
    for (int k = 0; k < n; ++k)
        found += r.find(names[static_cast<size_t>(k)]) != r.end();
    return found;
}

// A small record parsed and each of its fields looked up.
template <class J> size_t parse_and_find(const std::string& text) {
    const J v = J::parse(text);
    size_t found = 0;
    for (const char* f : {"id", "session_id", "role", "content", "model", "agent_id", "timestamp"})
        found += v.find(f) != v.end();
    return found;
}

template <class F> double ns_per_op(int ops, F&& f) {
    return median_ms(9,
                     [&] {
                         for (int i = 0; i < ops; ++i)
                             f(i);
                     }) *
           1e6 / ops;
}

void small_objects() {
    std::printf("\nSmall objects (ns per object, median of 9 runs; before = nlohmann::ordered_json)\n");
    constexpr int kOps = 200000;
    const double reply_now = ns_per_op(kOps, [](int i) { g_sink = g_sink + small_reply<json>(i).size(); });
    const double reply_before =
        ns_per_op(kOps, [](int i) { g_sink = g_sink + small_reply<nlohmann::ordered_json>(i).size(); });
    std::printf("  reply of 8 keys, built and written       %8.1f ns   before %8.1f ns   (%.2fx)\n",
                reply_now, reply_before, reply_now / reply_before);

    const std::string record = R"({"id":"m1","session_id":"s1","role":"assistant","content":"Hallo Welt",)"
                               R"("model":"orion","agent_id":null,"timestamp":"2024-01-01T00:00:00Z"})";
    const auto read_record = [&](auto parsed) {
        RecordReader r(parsed, "ChatMessage",
                       {"id", "session_id", "role", "content", "model", "agent_id", "timestamp"});
        return r.text("id").size() + r.text("content").size() + r.opt_text("agent_id").has_value();
    };
    const double record_now = ns_per_op(kOps, [&](int) {
        auto p = strict_json::parse(record);
        g_sink = g_sink + read_record(p->value);
    });
    const double parsed_now = ns_per_op(kOps, [&](int) { g_sink = g_sink + parse_and_find<json>(record); });
    const double parsed_before =
        ns_per_op(kOps, [&](int) { g_sink = g_sink + parse_and_find<nlohmann::ordered_json>(record); });
    std::printf("  record of 7 keys, parsed + 7 lookups     %8.1f ns   before %8.1f ns   (%.2fx)\n",
                parsed_now, parsed_before, parsed_now / parsed_before);
    std::printf("  record of 7 keys, strict read + fields   %8.1f ns\n", record_now);

    std::vector<std::string> names;
    for (int k = 0; k < 64; ++k)
        names.push_back(fmt::format("field_{}", k * 37 % 64));
    for (int n : {4, 12, 16, 24, 64}) {
        const int ops = kOps / n * 4;
        const double now = ns_per_op(ops, [&](int) { g_sink = g_sink + built_object<json>(n, names); });
        const double before =
            ns_per_op(ops, [&](int) { g_sink = g_sink + built_object<nlohmann::ordered_json>(n, names); });
        std::printf("  object of %2d keys, built + every key found %7.1f ns   before %8.1f ns   (%.2fx)\n", n,
                    now, before, now / before);
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    large_objects(quick);
    small_objects();
    return 0;
}
