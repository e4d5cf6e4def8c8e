// Reading JSON objects: the app's readers on objects of 1,000, 10,000 and 60,000 keys beside a floor of
// nlohmann::json (members in a std::map) parsing the same text, and the type the app used before
// (nlohmann::ordered_json, a search per key) for comparison. Then the common small objects: replies of a few
// keys built and written, small records read, and objects around the size from which names are indexed,
// with the app's type beside ordered_json. Every figure is the fastest of several runs.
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
#include "lib/strict_json.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

template <class F> double once_ms(F&& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The fastest of the runs: on a shared machine the other runs measure the neighbours as well.
template <class F> double best_ms(int reps, F&& f) {
    double best = once_ms(f);
    for (int i = 1; i < reps; ++i)
        best = std::min(best, once_ms(f));
    return best;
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
    std::printf("Reading one object (fastest run; floor = nlohmann::json, members in a std::map)\n");
    for (int n : {1000, 10000, 60000}) {
        const std::string text = object_text(n);
        const int reps = n >= 60000 ? 7 : 21;
        const double floor = best_ms(reps, [&] { g_sink = g_sink + nlohmann::json::parse(text).size(); });
        const double dom = best_ms(reps, [&] { g_sink = g_sink + json::parse(text).size(); });
        const double strict =
            best_ms(reps, [&] { g_sink = g_sink + strict_json::parse(text)->value.size(); });
        const double both = best_ms(reps, [&] {
            g_sink = g_sink + strict_json::parse(text, strict_json::RepeatedKeys::KeepBoth)->value.size();
        });
        std::string before = "(left out)";
        if (!quick || n < 60000) {
            const double ordered = best_ms(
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

// ns per call of `now` and of `before`, in alternating runs (the fastest run of each).
template <class F, class G> std::pair<double, double> ns_per_op(int ops, F&& now, G&& before) {
    double a = 1e300, b = 1e300;
    for (int r = 0; r < 15; ++r) {
        a = std::min(a, once_ms([&] {
                         for (int i = 0; i < ops; ++i)
                             now(i);
                     }));
        b = std::min(b, once_ms([&] {
                         for (int i = 0; i < ops; ++i)
                             before(i);
                     }));
    }
    return {a * 1e6 / ops, b * 1e6 / ops};
}

void small_objects() {
    std::printf("\nSmall objects (ns per object, fastest of 15 runs; before = nlohmann::ordered_json)\n");
    constexpr int kOps = 100000;
    const auto [reply_now, reply_before] = ns_per_op(
        kOps, [](int i) { g_sink = g_sink + small_reply<json>(i).size(); },
        [](int i) { g_sink = g_sink + small_reply<nlohmann::ordered_json>(i).size(); });
    std::printf("  reply of 8 keys, built and written          %8.1f ns   before %8.1f ns   (%.2fx)\n",
                reply_now, reply_before, reply_now / reply_before);

    const std::string record = R"({"id":"m1","session_id":"s1","role":"assistant","content":"Hallo Welt",)"
                               R"("model":"orion","agent_id":null,"timestamp":"2024-01-01T00:00:00Z"})";
    const auto [parsed_now, parsed_before] = ns_per_op(
        kOps, [&](int) { g_sink = g_sink + parse_and_find<json>(record); },
        [&](int) { g_sink = g_sink + parse_and_find<nlohmann::ordered_json>(record); });
    std::printf("  record of 7 keys, parsed + 7 lookups        %8.1f ns   before %8.1f ns   (%.2fx)\n",
                parsed_now, parsed_before, parsed_now / parsed_before);

    std::vector<std::string> names;
    for (int k = 0; k < 64; ++k)
        names.push_back(fmt::format("field_{}", k * 37 % 64));
    for (int n : {4, 12, 15, 16, 24, 32, 64}) {
        const int ops = kOps / n * 2;
        const auto [now, before] = ns_per_op(
            ops, [&](int) { g_sink = g_sink + built_object<json>(n, names); },
            [&](int) { g_sink = g_sink + built_object<nlohmann::ordered_json>(n, names); });
        std::printf("  object of %2d keys, built + every key found %8.1f ns   before %8.1f ns   (%.2fx)\n", n,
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
