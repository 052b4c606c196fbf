/*
 * Takes one page command from request to reply. invoke_handler finds the row, checks the calling
 * window and reads the arguments into a Call, all before any work is started; run then picks the
 * body by command id, and answer turns its Outcome into a resolve or a reject. The row's execution
 * decides where run happens: in place, as a pool task, or queued in the row's lane. The Call and
 * the shared responder travel with the work, so nothing depends on the request after
 * invoke_handler returns.
 */
#include "commands/dispatcher.hpp"

#include <optional>
#include <string>
#include <variant>

#include "account/promotion.hpp"
#include "account/report.hpp"
#include "account/sign_in/apple_sign_in.hpp"
#include "account/sign_in/email_sign_in.hpp"
#include "account/sign_in/google_sign_in.hpp"
#include "account/stats.hpp"
#include "base/task_runtime.hpp"
#include "commands/command_args.hpp"
#include "commands/command_messages.hpp"
#include "commands/command_table.hpp"
#include "commands/current_phase.hpp"
#include "commands/history_commands.hpp"
#include "commands/hotkey_commands.hpp"
#include "commands/interface_commands.hpp"
#include "commands/settings_commands.hpp"
#include "platform/main_loop.hpp"
#include "state/languages.hpp"
#include "state/log.hpp"

namespace qf {

namespace {

// A command with its arguments read.
struct Call {
    // Points into the constant table, so it stays valid in work that runs after invoke_handler has
    // returned.
    const CommandRow* row = nullptr;
    std::string text;        // the one text argument, or the first of two
    std::string second_text; // sign_in's code
    double number = 0;       // fit_signin_window's height
    bool flag = false;       // set_autostart's on
    Settings settings;       // save_settings' record
};

// What a body gives: a value, or the text the page shows.
using Outcome = Result<Json, std::string>;

Outcome done() { return Json(nullptr); }

template <class T>
Outcome from(Result<T, std::string> result) {
    if (!result) return fail(std::move(result.error()));
    if constexpr (std::is_void_v<T>) {
        return Json(nullptr);
    } else {
        return Json(std::move(*result));
    }
}

// Fills only the fields the command uses. The first argument that does not convert ends the
// reading with its error, so sign_in with a good email and an unreadable code never reaches its
// body.
Result<Call> read_arguments(const CommandRow& row, const Json& args) {
    Call call;
    call.row = &row;
    const std::string_view name = row.name;
    switch (row.id) {
        case CommandId::SendCode:
            call.text = TRY(text_arg(args, name, "email"));
            break;
        case CommandId::SignIn:
            call.text = TRY(text_arg(args, name, "email"));
            call.second_text = TRY(text_arg(args, name, "code"));
            break;
        case CommandId::FitSigninWindow:
            call.number = TRY(number_arg(args, name, "height"));
            break;
        case CommandId::ChooseOutputLanguage:
            call.text = TRY(text_arg(args, name, "tag"));
            break;
        case CommandId::SaveSettings:
            call.settings = TRY(settings_arg(args, name, "incoming"));
            break;
        case CommandId::SetHotkey:
            call.text = TRY(text_arg(args, name, "raw"));
            break;
        case CommandId::SetAutostart:
            call.flag = TRY(bool_arg(args, name, "on"));
            break;
        case CommandId::PreviewPromotion:
            call.text = TRY(text_arg(args, name, "code"));
            break;
        case CommandId::RedeemPromotion:
            call.text = TRY(text_arg(args, name, "ticket"));
            break;
        case CommandId::DeleteHistoryItem:
        case CommandId::CopyHistoryItem:
            call.text = TRY(text_arg(args, name, "id"));
            break;
        case CommandId::SendDiagnosticReport:
            call.text = TRY(text_arg(args, name, "note"));
            break;
        // A new command that takes arguments needs a case above; here its body would silently get
        // the empty defaults of Call.
        default:
            break;  // no arguments
    }
    return call;
}

// The body of the command, on whichever thread its execution names.
Outcome run(App& app, const CommandServices& services, const Call& call) {
    // There is no default case, so a compiler that checks switches can point out an id without a
    // body; the failure after the switch covers one that gets through.
    switch (call.row->id) {
        case CommandId::CurrentPhase: return phase_payload_json(current_phase(app));
        case CommandId::AuthStatus: return Json(auth_status(app));
        case CommandId::AccountEmail: {
            auto email = account_email(app);
            return email ? Json(*email) : Json(nullptr);
        }
        case CommandId::SendCode: return from(send_code(app, call.text));
        case CommandId::SignIn: return from(sign_in(app, call.text, call.second_text));
        case CommandId::SignInWithGoogle: return from(sign_in_with_google(app));
        case CommandId::SignInWithApple: return from(sign_in_with_apple(app));
        case CommandId::ReopenSigninBrowser: return from(reopen_signin_browser(app));
        case CommandId::FitSigninWindow:
            fit_signin_window(app, call.number);
            return done();
        case CommandId::ShowSignin:
            show_signin(app);
            return done();
        case CommandId::SignOut: return from(sign_out(app));
        case CommandId::GetSettings: return Json(settings_json(get_settings()));
        case CommandId::LanguageCatalog: return Json(load_language_catalogs());
        case CommandId::ChooseOutputLanguage: return from(choose_output_language(app, call.text));
        case CommandId::OpenLanguagePicker: {
            // The menu is made and shown on the main thread; this task waits for it there.
            Result<void, std::string> shown = fail(std::string());
            // Two failures can happen: the call never ran on the main thread, which is reported
            // here, or the picker itself failed and left its text in `shown`. The lambda writes to
            // that local by reference, so this frame must outlive it.
            if (auto ran = app.main_loop.run_on_main([&] { shown = open_language_picker(app); }); !ran) {
                return fail(error_to_message("language.unavailable", "language picker: " + ran.error()));
            }
            return from(std::move(shown));
        }
        case CommandId::SaveSettings: return from(save_settings(app, call.settings));
        case CommandId::SetHotkey: return from(set_hotkey(app, call.text));
        case CommandId::HotkeyStatus: return hotkey_status_json(hotkey_status(app));
        // Ends as a rejection in every case: the text configure_hotkey gives is a hint for the
        // page to show.
        case CommandId::ConfigureHotkey: return fail(configure_hotkey());
        case CommandId::SetAutostart: return from(set_autostart(services.autostart, call.flag));
        case CommandId::AutostartState: return Json(autostart_state(services.autostart));
        case CommandId::AccessibilityState:
            // Typing into other windows needs no grant here.
            return Json(true);
        // Resolves with null and opens nothing, in line with the state above, which is true in
        // every case.
        case CommandId::OpenAccessibilitySettings: return done();
        case CommandId::OpenKeyboardHelp:
            open_keyboard_help(app);
            return done();
        case CommandId::Quota: return from(quota_command(app.credentials, app.api));
        case CommandId::PreviewPromotion: return from(preview_promotion(app, call.text));
        case CommandId::RedeemPromotion: return from(redeem_promotion(app, call.text));
        case CommandId::GetHistory: return get_history();
        case CommandId::ClearHistory: return from(clear_history());
        case CommandId::DeleteHistoryItem: return from(delete_history_item(call.text));
        case CommandId::CopyHistoryItem: return from(copy_history_item(app, call.text));
        case CommandId::UiBundle: return ui_bundle();
        case CommandId::RouteInfo: return route_info();
        case CommandId::ExportDiagnostics: return from(export_diagnostics(app, services.autostart));
        case CommandId::SendDiagnosticReport: return from(send_diagnostic_report(app, services.autostart, call.text));
        case CommandId::OpenSettings:
            open_settings(app);
            return done();
    }
    return fail(error_to_message("error.generic", "command without a body: " + std::string(call.row->name)));
}

void answer(InvokeResponder& responder, Outcome outcome) {
    if (outcome) {
        responder.resolve(std::move(*outcome));
    } else {
        responder.reject(Json(std::move(outcome.error())));
    }
}

}  // namespace

bool invoke_handler(App& app, const CommandServices& services, InvokeRequest request) {
    // Comes before the lookup because a request that could not be read has no name to rely on.
    // True, since the rejection is its answer.
    if (request.malformed) {
        request.responder->reject(Json(refuse_arguments(*request.malformed)));
        return true;
    }
    const CommandRow* row = find_command(request.command);
    if (!row) return false;
    if (!window_may_call(request.window_label, *row)) {
        // Answered as a name that does not exist: a page learns nothing of other windows'
        // commands.
        log_line("command " + std::string(row->name) + " refused for window " + request.window_label);
        return false;
    }
    // Taken over only past the last `return false`, where the host gives the answer itself. Shared
    // because the queued job and the rejection of a failed start both need it.
    std::shared_ptr<InvokeResponder> responder = std::move(request.responder);
    // Read here for all executions, so a bad argument is rejected at once and takes no thread or
    // place in a lane.
    auto call = read_arguments(*row, request.args);
    if (!call) {
        responder->reject(Json(refuse_arguments(call.error())));
        return true;
    }
    switch (row->execution) {
        case Execution::Sync:
            answer(*responder, run(app, services, *call));
            break;
        case Execution::Task:
            // Holds its own copies of app and services, since the references may end with this
            // call. It is mutable because run takes a non-const App and captures are const
            // otherwise.
            app.runtime.spawn([app, services, call = std::move(*call), responder]() mutable {
                answer(*responder, run(app, services, call));
            });
            break;
        case Execution::Blocking: {
            // Queued: a page may send any number of these, and each holds a thread while it
            // waits; a few of each lane run at once and the rest wait their turn. Work whose
            // page went away meanwhile (its window closed, or the page loaded anew) is dropped
            // when its turn comes: nobody would get its answer.
            static_assert(static_cast<std::size_t>(Lane::Report) < QUEUE_LANES, "a queue lane for each lane");
            // The enum's value is the lane's number: send_code and sign_in share 1, the two
            // browser sign-ins share 2, and a report uses 6. None, 0, cannot occur here, as the
            // table asserts a lane for each blocking row.
            const QueueLane lane{static_cast<std::size_t>(row->lane)};
            auto started = app.runtime.spawn_queued(
                [app, services, call = *call, responder]() mutable {
                    // Asked once, before the body: after that the work runs to its end even if the
                    // page goes away.
                    if (responder->caller_gone()) return;
                    answer(*responder, run(app, services, call));
                },
                lane);
            // The job will not run, so this is the only reply, and the page is not left waiting.
            if (!started) {
                responder->reject(
                    Json(error_to_message("error.generic", std::string(row->name) + " not started: " + started.error())));
            }
            break;
        }
    }
    return true;
}

}  // namespace qf
