// Replies of the program's commands, shaped as the program gives them, for the pages'
// states the tests open.

export const SETTINGS = Object.freeze({
  target_language: 'source',
  recent_languages: [],
  commit_ime: true,
  history_retention: 'days7',
  retention_migrated: true,
  hotkey: 'Ctrl+Alt+Space',
  autostart: true,
  auto_update: true,
  ui_locale: 'system',
});

export const ROUTE_INFO = Object.freeze({ route: 'native', releaseEdge: true, platform: 'windows', updaterConfigured: false });

export const QUOTA_LIMITED = Object.freeze({
  user_id: 'u-1',
  credits_total: 50,
  credits_remaining: 20,
  credits_unlimited: false,
  credits_restore_at: '2025-03-02T00:00:00Z',
  bonus_credits_remaining: 0,
  bonus_credits_next_expiry: null,
  max_input_seconds: 120,
  upload_audio_format: 'ogg_opus',
  upload_streaming: true,
});

export const QUOTA_UNLIMITED = Object.freeze({ ...QUOTA_LIMITED, credits_unlimited: true, credits_restore_at: null });

export const HOTKEY_BOUND = Object.freeze({ route: 'native', display: 'Ctrl+Alt+Space', detail: '', command: '', keyboard_help: false });
export const HOTKEY_TAKEN = Object.freeze({
  route: 'native',
  display: '',
  detail: 'Ctrl+Alt+Space is used by another app. Choose another talk key in Settings.',
  command: '',
  keyboard_help: false,
});

export function record(id, text, at, written = true) {
  return { id, at, text, written };
}

// A full history: the newest first, one paste that did not reach its target.
export const HISTORY_FULL = Object.freeze([
  record('r3', 'Please send the report by Friday.', 1740787200, true),
  record('r2', 'Zweite Zeile\nmit Umbruch und einem sehr langen Wort: Donaudampfschifffahrtsgesellschaftskapitänsmütze', 1740700800, false),
  record('r1', '这是一段中文听写结果。', 1740614400, true),
]);

// Every reply the settings page asks for at start, signed in or out.
export function settingsReplies({
  signedIn = true,
  email = 'ada@example.com',
  quota = QUOTA_LIMITED,
  history = [],
  hotkey = HOTKEY_BOUND,
  autostart = true,
  settings = SETTINGS,
} = {}) {
  return {
    get_settings: { resolve: settings },
    route_info: { resolve: ROUTE_INFO },
    account_email: { resolve: signedIn ? email : null },
    auth_status: { resolve: signedIn },
    quota: signedIn ? { resolve: quota } : { reject: 'Not signed in' },
    get_history: { resolve: history },
    hotkey_status: { resolve: hotkey },
    autostart_state: { resolve: autostart },
    save_settings: { resolve: null },
  };
}

// A current_phase reply; the program always sends every key.
export function phase(name, more = {}) {
  return {
    phase: name,
    detail: '',
    level: 0,
    elapsed: null,
    elapsedMs: null,
    limit: null,
    remaining: null,
    releaseEdge: true,
    flat: false,
    hotkey: 'Ctrl+Alt+Space',
    ...more,
  };
}

export function listening(elapsedMs, more = {}) {
  return phase('listening', { elapsed: Math.floor(elapsedMs / 1000), elapsedMs, limit: 120, level: 0.5, ...more });
}
