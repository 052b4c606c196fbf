/*
 * Cuts the quiet ends off a recording: one pass over fixed frames notes where the first voiced
 * frame starts and the last one ends, and that range, widened by the pad, is copied out with any
 * quiet stretch inside it.
 */
#include "dictation/trim.hpp"

#include <algorithm>
#include <cmath>

namespace qf {

std::vector<float> trim_by_energy(std::span<const float> samples) {
    const std::size_t n = samples.size();
    bool voiced_seen = false;
    std::size_t first_start = 0;
    std::size_t last_end = 0;
    for (std::size_t start = 0; start < n; start += TRIM_FRAME_SAMPLES) {
        const std::size_t end = std::min(start + TRIM_FRAME_SAMPLES, n);
        double sum = 0.0;
        for (std::size_t i = start; i < end; ++i) {
            const double x = samples[i];
            sum += x * x;
        }
        // A NaN sample makes the RMS NaN, and NaN is never voiced.
        const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(end - start)));
        if (rms >= TRIM_VOICE_THRESHOLD) {
            if (!voiced_seen) first_start = start;
            voiced_seen = true;
            last_end = end;
        }
    }
    if (!voiced_seen) return {samples.begin(), samples.end()};
    // Compared before subtracting, since unsigned sizes would wrap. With 16000 samples and only
    // the frame at 9600 voiced, 3200 to 16000 is kept, the end limited by n.
    const std::size_t keep_from = first_start > TRIM_PAD_SAMPLES ? first_start - TRIM_PAD_SAMPLES : 0;
    const std::size_t keep_to = std::min(last_end + TRIM_PAD_SAMPLES, n);
    return {samples.begin() + static_cast<std::ptrdiff_t>(keep_from),
            samples.begin() + static_cast<std::ptrdiff_t>(keep_to)};
}

}  // namespace qf
