// Arbitrary bytes through the gate's line loop. Besides not crashing, the loop
// must only ever write whole "allow\n"/"deny\n" answers, one per line it read,
// stopping at the first line it refuses.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "gate/core/gate.hpp"
#include "gate/loop/line_protocol.hpp"
#include "gate/loop/policy_loop.hpp"

namespace {

// How many answers a correct loop gives for `input`, worked out line by line
// independently of the loop's buffering.
std::size_t expected_answers(std::string_view input) {
    std::size_t answers = 0;
    while (!input.empty()) {
        const std::size_t lf = input.find('\n');
        std::string_view line = input.substr(0, lf);
        if (!corvane::valid_utf8(line)) break;
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > corvane::max_request_bytes) break;
        ++answers;
        if (lf == std::string_view::npos) break;
        input.remove_prefix(lf + 1);
    }
    return answers;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Reads come in uneven pieces, the way a pipe may deliver them, so framing
    // across read boundaries is exercised too.
    std::size_t offset = 0;
    std::size_t reads = 0;
    const corvane::byte_source source = [&](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
        const std::size_t piece = std::size_t{1} + (reads++ * 37 + size) % 300;
        const std::size_t n = std::min({piece, capacity, size - offset});
        std::memcpy(buffer, input.data() + offset, n);
        offset += n;
        return static_cast<std::ptrdiff_t>(n);
    };

    std::size_t answers = 0;
    const corvane::answer_sink sink = [&](std::string_view answer) {
        check(answer == corvane::allow_answer || answer == corvane::deny_answer);
        ++answers;
        return true;
    };

    corvane::Gate gate;
    const corvane::loop_end end = corvane::run_policy_loop(gate, source, sink);

    const std::size_t lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) +
                              (input.empty() || input.back() == '\n' ? 0 : 1);
    check(answers <= lines);
    check(answers == expected_answers(input));
    check(end != corvane::loop_end::write_failed && end != corvane::loop_end::read_error);
    return 0;
}
