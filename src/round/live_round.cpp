/*
 * Answers two questions about the current round and takes a live one apart, each within one short
 * hold of the RoundState lock. The teardown moves what the round owns into locals; with the
 * capture gone from the state, a later timer or close_round for that round finds nothing to do.
 */
#include "round/live_round.hpp"

#include "dictation/round_audio.hpp"
#include "round/round_state.hpp"

namespace qf {

bool round_in_flight(App& app) {
    auto state = app.round_state.lock();
    if (state.poisoned()) return false;
    return state->phase == Phase::Listening || state->phase == Phase::Finishing || state->phase == Phase::Working;
}

bool talk_key_in_use(App& app) {
    auto state = app.round_state.lock();
    return !state.poisoned() && (state->capture.has_value() || state->talk_key_down);
}

bool end_live_round(App& app) {
    // Dropped after the unlock: stopping the stream joins its thread, and nothing waits
    // under the round's lock longer than it must.
    std::optional<Capture> capture;
    std::shared_ptr<StreamUpload> stream_upload;
    std::shared_ptr<AudioFollower> audio_follower;
    {
        auto state = app.round_state.lock();
        if (state.poisoned()) return false;
        if (state->reminder) {
            state->reminder->cancel();
            state->reminder.reset();
        }
        capture = std::move(state->capture);
        // A moved-from optional still holds a value, so without this reset the state would go on
        // reading as a live round.
        state->capture.reset();
        stream_upload = std::move(state->stream_upload);
        audio_follower = std::move(state->audio_follower);
        state->close_at.reset();
        state->released_at.reset();
    }
    return capture.has_value();
}

}  // namespace qf
