#pragma once
// What the account side asks of the round: whether one is in flight, and ending a live one
// without a result (sign-out).

#include "state/app.hpp"

namespace qf {

// Whether the phase is listening, finishing or working; false when the lock is poisoned.
[[nodiscard]] bool round_in_flight(App& app);

// Whether the user may still be holding the talk key: a round's microphone is open, or the
// key service has not seen the talk key come up since it went down (a round closed at its
// limit or by a "toggle" while the key stays held). False when the lock is poisoned.
[[nodiscard]] bool talk_key_in_use(App& app);

// Under the RoundState lock: cancels the reminder, takes the microphone stream and the
// streaming upload out and clears the close time; the stream stops and the upload ends
// right after the lock is released. Phase, detail, counters, start and limit stay. True
// when a round's microphone was open; a poisoned lock leaves the round and gives false.
bool end_live_round(App& app);

}  // namespace qf
