#pragma once
// The application handle: the platform services and the process's shared objects, made
// once by start-up and passed to everything that needs them. It is cheap to pass by
// reference and lives for the whole process.

namespace qf {

class MainLoop;
class TaskRuntime;
class WindowHost;
class UrlOpener;
class TrayService;
class HotkeyService;
struct RoundState;
template <class T>
class Guarded;
class AudioInput;
class AudioOutput;
class CredentialStore;
class Api;
class LoopbackNetwork;
class AccountEffects;
class Paster;

struct App {
    MainLoop& main_loop;
    TaskRuntime& runtime;
    WindowHost& windows;
    UrlOpener& url_opener;
    TrayService& tray;
    HotkeyService& hotkeys;
    Guarded<RoundState>& round_state;
    AudioInput& audio_input;
    AudioOutput& audio_output;
    // The credential store that keeps the Session, and the service's API (its base URL and
    // the HTTPS service that reaches it).
    CredentialStore& credentials;
    const Api& api;
    // Listeners on 127.0.0.1 for the browser's way back after a sign-in.
    LoopbackNetwork& loopback;
    // What account operations change in the layers above them (the HUD's phase, the live
    // round, the tray, the microphone probe).
    AccountEffects& account_effects;
    // The paste into the focused window and the user's clipboard around it.
    Paster& paster;
};

}  // namespace qf
