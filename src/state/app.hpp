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
};

}  // namespace qf
